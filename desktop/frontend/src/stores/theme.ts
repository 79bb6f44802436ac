// The theme store, persisted under "vellumark.theme", and the rule that puts
// the class "dark" on the document root.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";

export type Theme = "light" | "dark" | "system";

interface ThemeState {
  theme: Theme;
  setTheme: (t: Theme) => void;
}

function isTheme(v: unknown): v is Theme {
  return v === "light" || v === "dark" || v === "system";
}

export const useTheme = create<ThemeState>()(
  persist(
    (set) => ({
      theme: "system",
      setTheme: (theme) => {
        set({ theme });
        applyTheme(theme);
      },
    }),
    {
      name: "vellumark.theme",
      version: 0,
      storage: createJSONStorage(() => localStorage),
      merge: (persisted, current) => {
        const theme = (persisted as { theme?: unknown } | undefined)?.theme;
        return isTheme(theme) ? { ...current, theme } : current;
      },
    },
  ),
);

function systemDark(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-color-scheme: dark)").matches;
}

/** Whether the given theme shows the dark palette right now. */
export function isDark(theme: Theme, osDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && osDark);
}

export function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", isDark(theme, systemDark()));
}

/** Applies the stored theme and follows the system preference while the theme is "system". */
export function initTheme(): void {
  applyTheme(useTheme.getState().theme);
  const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
  mq?.addEventListener("change", () => {
    if (useTheme.getState().theme === "system") applyTheme("system");
  });
}

/** Whether message pages stay light in the dark theme (the reading pane's switch). */
export const usePageLook = create<{ lightPages: boolean; setLightPages: (v: boolean) => void }>()(
  persist((set) => ({ lightPages: false, setLightPages: (v) => set({ lightPages: v }) }), {
    name: "vellumark.pageLook",
    version: 0,
    storage: createJSONStorage(() => localStorage),
  }),
);
