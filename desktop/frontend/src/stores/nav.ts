// Which section of the archive view is shown.
import { create } from "zustand";

export type View = "mail" | "files" | "trash";

/** Where the settings open: a tab, and in Accounts the row of one account to bring forward. */
export interface SettingsTarget {
  tab: "accounts";
  account?: string;
}

interface NavState {
  view: View;
  settingsOpen: boolean;
  /** The target of the last opening (null: the first tab). */
  settingsTarget: SettingsTarget | null;
  setView: (v: View) => void;
  openSettings: (target?: SettingsTarget) => void;
  closeSettings: () => void;
}

export const useNav = create<NavState>()((set) => ({
  view: "mail",
  settingsOpen: false,
  settingsTarget: null,
  setView: (view) => set({ view, settingsOpen: false }),
  openSettings: (target) => set({ settingsOpen: true, settingsTarget: target ?? null }),
  closeSettings: () => set({ settingsOpen: false }),
}));
