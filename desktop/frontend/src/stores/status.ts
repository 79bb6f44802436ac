// The status store: the last /status reply and whether a fetch is running.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { t } from "../i18n";
import { api, errorText, type Status } from "../lib/api";

export interface StatusState {
  status: Status | null;
  loading: boolean;
  error: string;
  /** Fetches /status; a failure keeps the previous status and stores the error text. */
  refresh: () => Promise<void>;
  /** Replaces the stored status locally, without asking the program. */
  setStatus: (s: Status | null) => void;
}

export function createStatusStore(
  fetchStatus: () => Promise<Status>,
  fallbackError: () => string = () => "Something went wrong.",
): UseBoundStore<StoreApi<StatusState>> {
  // A reply is stored unless a newer request's reply was stored already, so a
  // slow older reply cannot overwrite a newer status, and polls that overlap
  // (replies slower than the polling) still bring every newer status instead
  // of none; `running` keeps `loading` true until the last overlapping fetch ends.
  let latest = 0;
  let stored = 0;
  let running = 0;
  return create<StatusState>()((set) => ({
    status: null,
    loading: true,
    error: "",
    refresh: async () => {
      const seq = ++latest;
      running++;
      set({ loading: true, error: "" });
      try {
        const s = await fetchStatus();
        if (seq > stored) {
          stored = seq;
          set({ status: s ?? null });
        }
      } catch (err) {
        if (seq === latest) set({ error: errorText(err, fallbackError()) });
      } finally {
        running--;
        if (running === 0) set({ loading: false });
      }
    },
    setStatus: (s) => set({ status: s }),
  }));
}

export const useStatus = createStatusStore(
  () => api().call("/status", {}),
  () => t("common.somethingWrong"),
);
