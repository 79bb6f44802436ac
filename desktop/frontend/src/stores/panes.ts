// The mail browser's column widths, as the user dragged them (kept across starts).
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export const LIST_MIN = 260;
export const LIST_MAX = 640;
export const LIST_DEFAULT = 340;

/** A width the list may take: within its bounds, and leaving the reading pane `readingMin`. */
export function clampListWidth(width: number, available = Infinity, readingMin = 320): number {
  const max = Math.min(LIST_MAX, available - readingMin);
  return Math.round(Math.max(LIST_MIN, Math.min(width, max)));
}

interface PaneState {
  listWidth: number;
  setListWidth: (w: number) => void;
}

export const usePanes = create<PaneState>()(
  persist(
    (set) => ({
      listWidth: LIST_DEFAULT,
      setListWidth: (w) => set({ listWidth: clampListWidth(w) }),
    }),
    { name: "vellumark.panes", version: 0, storage: createJSONStorage(() => localStorage) },
  ),
);
