import { describe, expect, it } from "vitest";
import type { Status } from "./api";
import {
  allowsContextMenu,
  canCreate,
  devStatus,
  drawPositions,
  joinOutcome,
  revisionStep,
  syncBanner,
  syncDoneText,
  syncProgressText,
  erasureProgressText,
  updateFailure,
  updateOverlay,
} from "./logic";
import { translate } from "../i18n";
import type { Language } from "./format";

const base = { update: "idle", updateVersion: "", updateError: "" } as Status;

describe("create button", () => {
  it.each([
    ["a@b.c", "12345678", "12345678", true],
    ["a@b.c", "1234567", "1234567", false],
    ["ab.c", "12345678", "12345678", false],
    ["a@b.c", "12345678", "12345679", false],
    ["a@b.c", "12345678", "", false],
  ])("%s / %s / %s", (email, pw, confirm, ok) => {
    expect(canCreate(email, pw, confirm)).toBe(ok);
  });
});

describe("confirmation positions", () => {
  it("draws again until the second differs and orders them", () => {
    const seq = [0.95, 0.95, 0.95, 0.1];
    let i = 0;
    expect(drawPositions(12, () => seq[i++])).toEqual([1, 11]);
    expect(i).toBe(4);
  });

  it("never repeats a position and keeps them in range", () => {
    for (let k = 0; k < 500; k++) {
      const [a, b] = drawPositions(12);
      expect(a).toBeLessThan(b);
      expect(a).toBeGreaterThanOrEqual(0);
      expect(b).toBeLessThanOrEqual(11);
    }
  });
});

describe("update overlay and banner", () => {
  it.each([
    ["idle", null],
    ["failed", null],
    ["retry", null],
    ["checking", { kind: "checking" }],
    ["downloading", { kind: "downloading", version: "2.0.1" }],
    ["restarting", { kind: "restarting" }],
    ["something-new", { kind: "checking" }],
  ])("%s", (update, overlay) => {
    expect(updateOverlay({ ...base, update, updateVersion: "2.0.1" })).toEqual(overlay);
  });

  it("shows the failure with its error until dismissed", () => {
    const failed = { ...base, update: "failed", updateError: "checksum mismatch" };
    expect(updateFailure(failed, false, "Update failed.")).toBe("Update failed. (checksum mismatch)");
    expect(updateFailure({ ...failed, updateError: "" }, false, "Update failed.")).toBe("Update failed.");
    expect(updateFailure(failed, true, "Update failed.")).toBeNull();
    expect(updateFailure(base, false, "Update failed.")).toBeNull();
    expect(updateFailure(null, false, "Update failed.")).toBeNull();
    // A check that failed (offline, a proxy) is retried later and never a banner.
    expect(updateFailure({ ...base, update: "retry", updateError: "updater: check: Could not connect to proxy server" }, false, "Update failed.")).toBeNull();
  });
});

describe("development switcher", () => {
  it("sets the state, a demo archive id and the quota of the state", () => {
    const unlocked = devStatus(null, "unlocked");
    expect(unlocked).toMatchObject({ state: "unlocked", archiveId: "arc_demo_8f3c" });
    expect(unlocked.quota).toEqual({ storedBytes: 6657199309, quotaBytes: 21474836480 });
    const locked = devStatus({ ...unlocked, archiveId: "arc_real" }, "locked");
    expect(locked).toMatchObject({ state: "locked", archiveId: "arc_real", quota: { storedBytes: 0, quotaBytes: 0 } });
  });
});

describe("erasure progress", () => {
  const tr = (lang: Language) => (key: string, params?: Record<string, string | number>) => translate(lang, key, params);
  const at = (phase: string | undefined, archived: number, total: number, active = true) => ({ active, folder: "", archived, total, phase });
  it.each([
    ["en", undefined, "Erasing archived emails…", false],
    ["en", at("recording", 0, 0), "Erasing archived emails…", false],
    ["en", at("recording", 1024, 2000), "Recording… 1,024 / 2,000", true],
    // The count starts again for the deletion, under its own label.
    ["en", at("deleting", 250, 2000), "Deleting from the archive server… 250 / 2,000", true],
    ["en", at("removing", 0, 0), "Removing the account…", false],
    ["en", at(undefined, 5, 9), "Erasing archived emails… 5 / 9", true],
    ["en", at("deleting", 250, 2000, false), "Erasing archived emails…", false],
    ["ro", at("recording", 1024, 2000), "Se înregistrează… 1.024 / 2.000", true],
    ["ro", at("deleting", 2000, 2000), "Se șterge de pe serverul arhivei… 2.000 / 2.000", true],
    ["ro", at("removing", 0, 0), "Se elimină contul…", false],
  ] as const)("%s %o: %s", (lang, sync, text, counted) => {
    expect(erasureProgressText(tr(lang), lang, sync)).toEqual({ text, counted });
  });
});

describe("progress banner", () => {
  it.each([
    [{ active: false, folder: "INBOX", archived: 1, total: 2, saved: 1 }, null],
    [{ active: true, folder: "", archived: 0, total: 0 }, { folder: "", saved: 0, total: 0, percent: null }],
    [{ active: true, folder: "INBOX", archived: 5, total: 200, saved: 50 }, { folder: "INBOX", saved: 50, total: 200, percent: 25 }],
    [{ active: true, folder: "A", archived: 5, total: 3, saved: 1000 }, { folder: "A", saved: 1000, total: 3, percent: 100 }],
    [{ active: true, folder: "A", archived: 0, total: 3, saved: 2 }, { folder: "A", saved: 2, total: 3, percent: 67 }],
  ])("%o", (sync, banner) => {
    expect(syncBanner(sync)).toEqual(banner);
  });

  const tr = (lang: Language) => (key: string, params?: Record<string, string | number>) => translate(lang, key, params);
  const banner = (saved: number, total: number) => ({ folder: "", saved, total, percent: null });
  it.each([
    ["en", banner(2100, 3300), "Work", "INBOX", "Archiving INBOX of Work…", "2,100 of 3,300 messages"],
    ["ro", banner(2100, 3300), "Work", "Inbox", "Se arhivează Inbox din Work…", "2.100 din 3.300 de mesaje"],
    ["ro", banner(3, 5), "", "Sent", "Se arhivează Sent…", "3 din 5 mesaje"],
    // No figures yet: no bare "0".
    ["en", banner(0, 0), "Work", "", "Archiving Work…", "Counting messages…"],
    ["en", banner(0, 0), "", "", "Archiving mail…", "Counting messages…"],
    ["ro", banner(0, 0), "", "", "Se arhivează e-mail…", "Se numără mesajele…"],
  ] as const)("%s banner %o for %s/%s", (lang, b, account, folder, title, figures) => {
    expect(syncProgressText(tr(lang), lang, b, account, folder)).toEqual({ title, figures });
  });

  it.each([
    ["en", 1, "Archived 1 message"],
    ["en", 1234, "Archived 1,234 messages"],
    ["en", 0, "No new messages to archive"],
    ["ro", 1, "A fost arhivat 1 mesaj"],
    ["ro", 5, "Au fost arhivate 5 mesaje"],
    ["ro", 20, "Au fost arhivate 20 de mesaje"],
    ["ro", 0, "Niciun mesaj nou de arhivat"],
  ] as const)("%s run end with %d archived: %s", (lang, n, want) => {
    expect(syncDoneText(tr(lang), lang, n)).toBe(want);
  });
});

describe("join status", () => {
  it.each([
    [{ status: "approved" }, { kind: "approved" }],
    [{ status: "denied" }, { kind: "denied" }],
    [{ status: "error", error: "cloudapi: device-link dial: refused" }, { kind: "error", text: "cloudapi: device-link dial: refused" }],
    [{ status: "error", error: "" }, { kind: "error", text: "fallback" }],
    [{ status: "pending" }, null],
    [{ status: "none" }, null],
    [undefined, null],
  ])("%o", (reply, outcome) => {
    expect(joinOutcome(reply, "fallback")).toEqual(outcome);
  });
});

describe("log position", () => {
  it("reports a change only when a new rev differs", () => {
    expect(revisionStep(5, { rev: 5 } as Status)).toEqual({ rev: 5, changed: false });
    expect(revisionStep(5, { rev: 6 } as Status)).toEqual({ rev: 6, changed: true });
    expect(revisionStep(5, {} as Status)).toEqual({ rev: 5, changed: false });
    expect(revisionStep(undefined, { rev: 1 } as Status)).toEqual({ rev: 1, changed: true });
    expect(revisionStep(3, null)).toEqual({ rev: 3, changed: false });
  });
});

describe("context menu", () => {
  const el = (match: boolean) => ({ closest: () => (match ? {} : null) }) as unknown as EventTarget;
  it("is allowed only inside text fields", () => {
    expect(allowsContextMenu(el(true))).toBe(true);
    expect(allowsContextMenu(el(false))).toBe(false);
    expect(allowsContextMenu(null)).toBe(false);
  });
});
