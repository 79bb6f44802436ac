// Locking the archive on this device: at once (the rail's Lock, Ctrl+L, the tray), or
// after a chosen number of idle minutes. The idle delay is this browser profile's
// choice; "ask for the password at start" is the program's (it decides before the
// interface loads).
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { api, type Api } from "../lib/api";
import { useStatus } from "./status";

export const IDLE_CHOICES = [0, 5, 15, 30, 60] as const;

interface LockState {
  /** Minutes without input before the archive locks; 0: never. */
  idleMinutes: number;
  setIdleMinutes: (m: number) => void;
}

export const useLockPrefs = create<LockState>()(
  persist(
    (set) => ({
      idleMinutes: 0,
      setIdleMinutes: (m) => set({ idleMinutes: IDLE_CHOICES.includes(m as (typeof IDLE_CHOICES)[number]) ? m : 0 }),
    }),
    { name: "vellumark.lock", version: 0, storage: createJSONStorage(() => localStorage) },
  ),
);

/** Locks the archive and shows the unlock screen. */
export async function lockNow(client: Api = api()): Promise<void> {
  await client.call("/lock", {});
  await useStatus.getState().refresh();
}

/**
 * A timer that fires `onIdle` once no input arrived for `minutes` (0: never). Input is
 * any key, pointer or wheel event on `target`. Returns the function that stops it.
 */
export function watchIdle(target: EventTarget, minutes: number, onIdle: () => void, timers = { setTimeout, clearTimeout }): () => void {
  if (minutes <= 0) return () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    if (timer !== undefined) timers.clearTimeout(timer);
    timer = timers.setTimeout(onIdle, minutes * 60_000);
  };
  const events = ["keydown", "pointerdown", "pointermove", "wheel"];
  for (const e of events) target.addEventListener(e, arm, { passive: true });
  arm();
  return () => {
    if (timer !== undefined) timers.clearTimeout(timer);
    for (const e of events) target.removeEventListener(e, arm);
  };
}
