// Which section of the archive view is shown.
import { create } from "zustand";

export type View = "mail" | "files" | "trash";

interface NavState {
  view: View;
  settingsOpen: boolean;
  setView: (v: View) => void;
  openSettings: () => void;
  closeSettings: () => void;
}

export const useNav = create<NavState>()((set) => ({
  view: "mail",
  settingsOpen: false,
  setView: (view) => set({ view, settingsOpen: false }),
  openSettings: () => set({ settingsOpen: true }),
  closeSettings: () => set({ settingsOpen: false }),
}));
