import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { en } from "./en";
import { ro } from "./ro";

const placeholders = (text: string) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort();

describe("translate", async () => {
  const { translate, folderName, folderPathName } = await import("./index");
  const catalog = {
    en: { "list.results": "{n} results for “{q}”", "only.en": "English only", "x.same": "{n} and {n}" },
    ro: { "list.results": "{n} rezultate pentru „{q}”" },
  };

  it("fills the placeholders it is given and keeps the others", () => {
    expect(translate("en", "list.results", { n: 3, q: "x" }, catalog)).toBe("3 results for “x”");
    expect(translate("en", "list.results", { n: 3 }, catalog)).toBe("3 results for “{q}”");
    expect(translate("en", "x.same", { n: 2 }, catalog)).toBe("2 and 2");
    expect(translate("en", "list.results", undefined, catalog)).toBe("{n} results for “{q}”");
    expect(translate("ro", "list.results", { n: 0, q: "" }, catalog)).toBe("0 rezultate pentru „”");
  });

  it("falls back to English, then to the key", () => {
    expect(translate("ro", "only.en", undefined, catalog)).toBe("English only");
    expect(translate("ro", "nowhere.at.all", { n: 1 }, catalog)).toBe("nowhere.at.all");
  });

  it("translates known folder names only", () => {
    expect(folderName("ro", "Sent")).toBe("Trimise");
    expect(folderName("ro", "Work")).toBe("Work");
    // IMAP's inbox has one display name in both languages; "INBOX " is another folder.
    expect(folderName("en", "INBOX")).toBe("Inbox");
    expect(folderName("ro", "INBOX")).toBe("Inbox");
    expect(folderName("en", "INBOX ")).toBe("INBOX ");
    expect(folderPathName("ro", "Work mail / INBOX")).toBe("Work mail / Inbox");
    expect(folderPathName("ro", "Sent / Trash / Old")).toBe("Trimise / Gunoi / Old");
    expect(folderName("en", "Trash")).toBe("Trash");
  });
});

describe("catalog tables", () => {
  it("has a Romanian text for every English key, with the same placeholders", () => {
    expect(Object.keys(ro).sort()).toEqual(Object.keys(en).sort());
    for (const key of Object.keys(en)) {
      expect([key, placeholders(ro[key])]).toEqual([key, placeholders(en[key])]);
    }
  });

  it("keeps the fixed entries", () => {
    expect(en["brand.name"]).toBe("vellumark-archive");
    expect(ro["brand.name"]).toBe("vellumark-archive");
    expect(ro["common.somethingWrong"]).toBe("Ceva nu a mers bine.");
    expect(ro["folder.Trash"]).toBe("Gunoi");
  });

  // The provider's Trash and this program's recycle bin are two different places; in
  // Romanian both were once plain "Coș".
  it("never names the provider's Trash and the recycle bin alike", () => {
    for (const [key, text] of Object.entries(ro)) {
      // Every "Coș" is the recycle bin and says so.
      for (const m of text.matchAll(/Coș\S*/g)) {
        expect([key, text.slice(m.index, m.index + 24)]).toEqual([key, expect.stringMatching(/^Coș(ul)? de reciclare/)]);
      }
      if (key.startsWith("purge.")) expect([key, /reciclare/.test(text)]).toEqual([key, false]);
    }
    for (const [key, text] of Object.entries(en)) {
      if (key.startsWith("purge.")) expect([key, /Recycle/i.test(text)]).toEqual([key, false]);
    }
  });
});

describe("language store", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });
  afterEach(() => localStorage.clear());

  async function load(detect: () => Promise<string>) {
    const mod = await import("./index");
    mod.setLanguageDetector(detect);
    return mod;
  }

  it.each([
    ["ro", "ro"],
    ["en", "en"],
    ["fr", "en"],
  ])("auto uses the detected locale %s as %s", async (answer, lang) => {
    const { useLanguage, t } = await load(async () => answer);
    await useLanguage.getState().choose();
    expect(useLanguage.getState().locale).toBe(lang);
    expect(t("common.somethingWrong")).toBe(lang === "ro" ? "Ceva nu a mers bine." : "Something went wrong.");
  });

  it("a failed detection gives English", async () => {
    const { useLanguage } = await load(() => Promise.reject(new Error("offline")));
    await useLanguage.getState().choose();
    expect(useLanguage.getState().locale).toBe("en");
  });

  it("stores only the preference, in the persisted form", async () => {
    const detect = vi.fn(async () => "ro");
    const { useLanguage } = await load(detect);
    await useLanguage.getState().setPref("ro");
    expect(JSON.parse(localStorage.getItem("vellumark.language")!)).toEqual({ state: { pref: "ro" }, version: 0 });
    expect(useLanguage.getState().locale).toBe("ro");
    await useLanguage.getState().setPref("en");
    expect(useLanguage.getState().locale).toBe("en");
    expect(detect).not.toHaveBeenCalled();
    await useLanguage.getState().setPref("auto");
    expect(detect).toHaveBeenCalledTimes(1);
    expect(useLanguage.getState().locale).toBe("ro");
    expect(localStorage.getItem("vellumark.language")).toBe('{"state":{"pref":"auto"},"version":0}');
  });

  it("a choice made while detection runs wins", async () => {
    let answer: (v: string) => void = () => {};
    const { useLanguage } = await load(() => new Promise<string>((ok) => (answer = ok)));
    const detecting = useLanguage.getState().choose();
    await useLanguage.getState().setPref("en");
    answer("ro");
    await detecting;
    expect(useLanguage.getState().locale).toBe("en");
  });

  it.each([
    ['{"state":{"pref":"ro"},"version":0}', "ro", "ro"],
    ['{"state":{"pref":"xx"},"version":0}', "auto", "en"],
    ["not json", "auto", "en"],
  ])("reads the stored entry %s", async (stored, pref, locale) => {
    localStorage.setItem("vellumark.language", stored);
    const { useLanguage } = await load(async () => "en");
    expect(useLanguage.getState().pref).toBe(pref);
    await useLanguage.getState().choose();
    expect(useLanguage.getState().locale).toBe(locale);
  });
});

describe("keys used by the screens", () => {
  it("are all in the English table", async () => {
    const { readdirSync, readFileSync, statSync } = await import("node:fs");
    const { join } = await import("node:path");
    const root = join(__dirname, "..");
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const full = join(dir, name);
        if (statSync(full).isDirectory()) walk(full);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) files.push(full);
      }
    };
    walk(root);
    const used = new Set<string>();
    for (const f of files) {
      const text = readFileSync(f, "utf8");
      for (const m of text.matchAll(/\bt\(\s*"([a-z][\w.]*)"/g)) used.add(m[1]);
      for (const m of text.matchAll(/\bkey:\s*"([a-z][\w]*\.[\w.]+)"/g)) used.add(m[1]);
      for (const m of text.matchAll(/\?\s*"([a-z]+\.[\w.]+)"\s*:\s*"([a-z]+\.[\w.]+)"/g)) used.add(m[1]).add(m[2]);
    }
    expect(used.size).toBeGreaterThan(50);
    expect([...used].filter((k) => !(k in en))).toEqual([]);
  });
});
