// Short messages stacked at the bottom of the window. A toast may carry actions
// ("Undo", "Open", "Show in folder"); those stay longer so there is time to use them.
import { create } from "zustand";

export type ToastTone = "info" | "success" | "error";

export interface ToastAction {
  label: string;
  run: () => void | Promise<void>;
}

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
  actions?: ToastAction[];
  /** A file path shown under the text, in a monospace font. */
  detail?: string;
}

export const TOAST_MS = 2600;
export const ACTION_TOAST_MS = 8000;

interface ToastOptions {
  actions?: ToastAction[];
  detail?: string;
}

interface ToastState {
  toasts: Toast[];
  show: (text: string, tone?: ToastTone, options?: ToastOptions) => number;
  dismiss: (id: number) => void;
}

let nextId = 1;

export const useToasts = create<ToastState>()((set, get) => ({
  toasts: [],
  show: (text, tone = "info", options = {}) => {
    const id = nextId++;
    set({ toasts: [...get().toasts, { id, text, tone, ...options }] });
    setTimeout(() => get().dismiss(id), options.actions?.length ? ACTION_TOAST_MS : TOAST_MS);
    return id;
  },
  dismiss: (id) => set({ toasts: get().toasts.filter((x) => x.id !== id) }),
}));

export function toast(text: string, tone: ToastTone = "info", options?: ToastOptions): number {
  return useToasts.getState().show(text, tone, options);
}
