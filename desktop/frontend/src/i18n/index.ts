// The message catalog: lookup with fallback to English, placeholder filling,
// and the language store (preference persisted, language detected or chosen).
import { useCallback } from "react";
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { api } from "../lib/api";
import type { Language } from "../lib/format";
import { en } from "./en";
import { ro } from "./ro";

export type { Language };
export type LanguagePref = "auto" | Language;
export type Params = Record<string, string | number>;

export const tables: Record<Language, Record<string, string>> = { en, ro };

/**
 * Looks `key` up in the table of `lang`, then in English, else answers the key
 * itself. Each {name} whose name is a key of `params` is replaced; other
 * placeholders stay as they are.
 */
export function translate(lang: Language, key: string, params?: Params, catalog = tables): string {
  const text = catalog[lang]?.[key] ?? catalog.en?.[key] ?? key;
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The stored name of a mail folder in the current language, when the catalog has one. */
export function folderName(lang: Language, name: string): string {
  const key = "folder." + name;
  return Object.prototype.hasOwnProperty.call(tables[lang], key) ? tables[lang][key] : name;
}

/**
 * A mail folder's path as the program writes it ("Account / Folder / Child"), each
 * part by its display name: the inbox shows as "Inbox" in a path too.
 */
export function folderPathName(lang: Language, path: string): string {
  return path
    .split(" / ")
    .map((part) => folderName(lang, part))
    .join(" / ");
}

type Detector = () => Promise<string>;

let detector: Detector = async () => (await api().call("/detectLocale", {})).locale;

/** Replaces the language detector (the default asks the program). */
export function setLanguageDetector(d: Detector): void {
  detector = d;
}

/** The detected language; "en" on any failure or unexpected answer. */
export async function detectLanguage(): Promise<Language> {
  try {
    const locale = await detector();
    return locale === "ro" ? "ro" : "en";
  } catch {
    return "en";
  }
}

function isPref(v: unknown): v is LanguagePref {
  return v === "auto" || v === "en" || v === "ro";
}

interface LanguageState {
  pref: LanguagePref;
  locale: Language;
  /** Stores the preference, then switches to the chosen or detected language. */
  setPref: (p: LanguagePref) => Promise<void>;
  /** Applies the stored preference; detection runs in the background. */
  choose: () => Promise<void>;
}

async function apply(p: LanguagePref, get: () => LanguageState, set: (s: Partial<LanguageState>) => void) {
  if (p !== "auto") {
    set({ locale: p });
    return;
  }
  const lang = await detectLanguage();
  // A choice made while detection ran wins over the detected language.
  if (get().pref === "auto") set({ locale: lang });
}

export const useLanguage = create<LanguageState>()(
  persist(
    (set, get) => ({
      pref: "auto",
      locale: "en",
      setPref: async (p) => {
        set({ pref: p });
        await apply(p, get, set);
      },
      choose: () => apply(get().pref, get, set),
    }),
    {
      name: "vellumark.language",
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (s) => ({ pref: s.pref }),
      merge: (persisted, current) => {
        const pref = (persisted as { pref?: unknown } | undefined)?.pref;
        return isPref(pref) ? { ...current, pref } : current;
      },
    },
  ),
);

/** Looks a key up in the current language. */
export function t(key: string, params?: Params): string {
  return translate(useLanguage.getState().locale, key, params);
}

export type TFunction = (key: string, params?: Params) => string;

/** `t` bound to the current language; components using it re-render when the language changes. */
export function useT(): TFunction {
  const locale = useLanguage((s) => s.locale);
  return useCallback((key: string, params?: Params) => translate(locale, key, params), [locale]);
}

export function useLocale(): Language {
  return useLanguage((s) => s.locale);
}

/**
 * A count as it stands before a noun. Romanian joins counts whose last two
 * digits are 00 or 20-99 (20, 100, 1.000 ...) to the noun with "de":
 * "200 de mesaje", but "5 mesaje" and "101 mesaje". `shown` is the formatted
 * number; it defaults to the plain digits.
 */
export function countWord(lang: Language, n: number, shown: string = String(n)): string {
  if (lang !== "ro" || !Number.isInteger(n) || n < 20) return shown;
  const tail = Math.abs(n) % 100;
  return tail === 0 || tail >= 20 ? shown + " de" : shown;
}

/** The key of the text for `n` things: the singular variant ("…One") for 1 when the catalog has it. */
export function countKey(base: string, n: number, catalog = tables): string {
  return n === 1 && Object.prototype.hasOwnProperty.call(catalog.en, base + "One") ? base + "One" : base;
}
