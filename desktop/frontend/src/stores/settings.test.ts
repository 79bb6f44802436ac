import { describe, expect, it, vi } from "vitest";
import { ApiError, type Api, type ProviderInfo, type RetentionRule } from "../lib/api";
import { newRule, ruleFromWire } from "../lib/settings";
import { ok, routeApi } from "../test/routes";
import { createSettingsStore } from "./settings";

/**
 * The settings routes' stand-ins, called with the request's fields in order (a rule in
 * its screen form). Replies are loose on purpose: the store reads them defensively.
 */
interface SettingsFake {
  purgeSettings: () => Promise<unknown>;
  setPurgeSettings: (enabled: boolean, days: number) => Promise<void>;
  purgeDryRun: (days: number) => Promise<unknown>;
  purgeRun: (days: number) => Promise<unknown>;
  retentionRules: () => Promise<unknown>;
  retentionAudit: () => Promise<unknown>;
  setRetentionRule: (rule: RetentionRule, applyNow: boolean) => Promise<void>;
  deleteRetentionRule: (id: string) => Promise<void>;
  setRetentionConfig: (days: number) => Promise<void>;
  retentionPreview: (rule: RetentionRule) => Promise<unknown>;
  exportMatches: (rule: RetentionRule) => Promise<unknown>;
  detectProvider: (email: string) => Promise<ProviderInfo>;
}

const loose = async (p: Promise<unknown>): Promise<any> => p;

function client(over: Partial<SettingsFake> = {}): SettingsFake & Api {
  const fake: SettingsFake = {
    purgeSettings: vi.fn(async () => ({ enabled: true, olderThanDays: 60 })),
    setPurgeSettings: vi.fn(async () => {}),
    purgeDryRun: vi.fn(async () => ({ count: 3, freedBytes: 300, byMailbox: { INBOX: 3 }, bytesByMailbox: { INBOX: 300 } })),
    purgeRun: vi.fn(async () => ({ moved: 2, skipped: 1, freedBytes: 200 })),
    retentionRules: vi.fn(async () => ({
      rules: [{ rule_id: "r1", name: "Old", enabled: true, max_age_days: 365, sender_kind: "", sender_value: "", folders: [] }],
      graceDays: 14,
    })),
    retentionAudit: vi.fn(async () => [{ ruleId: "r1", ruleName: "Old", nMessages: 4, nBytes: 40, at: 1700000000 }]),
    setRetentionRule: vi.fn(async () => {}),
    deleteRetentionRule: vi.fn(async () => {}),
    setRetentionConfig: vi.fn(async () => {}),
    retentionPreview: vi.fn(async () => ({
      count: 2,
      freedBytes: 20,
      byMailbox: { Spam: 2 },
      bytesByMailbox: { Spam: 20 },
      sample: [{ sender: "a@b.c", subject: "Hi", sentAt: 1700000000, mailbox: "Spam" }],
    })),
    exportMatches: vi.fn(async () => ({ count: 2, path: "/home/u/Downloads/archive-export.zip" })),
    detectProvider: vi.fn(async () => ({ known: true, name: "Example", requiresAppPassword: false, manualUrl: "" })),
    ...over,
  };
  const api = routeApi({
    "/purgeSettings": () => loose(fake.purgeSettings()),
    "/setPurgeSettings": async (b) => (await fake.setPurgeSettings(b.Enabled, b.OlderThanDays), ok),
    "/purgeDryRun": (b) => loose(fake.purgeDryRun(b.OlderThanDays)),
    "/purgeRun": (b) => (b.Confirm === true ? loose(fake.purgeRun(b.OlderThanDays)) : Promise.reject(new Error("not confirmed"))),
    "/retentionRules": () => loose(fake.retentionRules()),
    "/retentionAudit": () => loose(fake.retentionAudit()),
    "/setRetentionRule": async (b) => (await fake.setRetentionRule(ruleFromWire(b), b.apply_now), ok),
    "/deleteRetentionRule": async (b) => (await fake.deleteRetentionRule(b.RuleId), ok),
    "/setRetentionConfig": async (b) => (await fake.setRetentionConfig(b.GraceDays), ok),
    "/retentionPreview": (b) => loose(fake.retentionPreview(ruleFromWire(b))),
    "/exportMatches": (b) => loose(fake.exportMatches(ruleFromWire(b))),
    "/detectProvider": (b) => fake.detectProvider(b.Email),
  });
  return Object.assign(fake, api);
}

const fail = () => vi.fn(async () => Promise.reject(new ApiError("purge: list candidates: disk I/O error", 500)));
const rule: RetentionRule = { ...newRule("r9"), maxAgeDays: 30 };

describe("settings store: purge", () => {
  it("loads, saves and reports", async () => {
    const c = client();
    const s = createSettingsStore(c);
    await s.getState().loadPurge();
    expect(s.getState().purge).toEqual({ enabled: true, olderThanDays: 60 });
    expect(await s.getState().setPurge(false, 365)).toBe(true);
    expect(c.setPurgeSettings).toHaveBeenCalledWith(false, 365);
    expect(s.getState().purge).toEqual({ enabled: false, olderThanDays: 365 });
    expect(await s.getState().dryRun(365)).toEqual({ count: 3, freedBytes: 300, byMailbox: { INBOX: 3 }, bytesByMailbox: { INBOX: 300 } });
    expect(s.getState().purgeReport?.count).toBe(3);
    expect(await s.getState().runPurge(365)).toEqual({ moved: 2, skipped: 1, freedBytes: 200 });
    // After a run the old dry run no longer describes the provider: "Run now" needs a new one.
    expect(s.getState().purgeReport).toBeNull();
    expect(s.getState().purgeBusy).toBe(false);
  });

  it.each([
    ["loadPurge", { purgeSettings: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().loadPurge()],
    ["setPurge", { setPurgeSettings: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().setPurge(true, 7)],
    ["dryRun", { purgeDryRun: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().dryRun(7)],
    ["runPurge", { purgeRun: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().runPurge(7)],
  ])("%s failing keeps the previous values and stores the error", async (_name, over, act) => {
    const s = createSettingsStore(client(over));
    s.setState({ purge: { enabled: false, olderThanDays: 90 }, purgeReport: { count: 1, freedBytes: 1, byMailbox: {}, bytesByMailbox: {} } });
    await act(s);
    expect(s.getState().purge).toEqual({ enabled: false, olderThanDays: 90 });
    expect(s.getState().purgeReport?.count).toBe(1);
    expect(s.getState().purgeError).toBe("purge: list candidates: disk I/O error");
    expect(s.getState().purgeBusy).toBe(false);
  });

  it("holds the busy flag while a run is in flight", async () => {
    let finish!: () => void;
    const c = client({ purgeRun: vi.fn(() => new Promise<{ moved: number; skipped: number; freedBytes: number }>((ok) => (finish = () => ok({ moved: 0, skipped: 0, freedBytes: 0 })))) });
    const s = createSettingsStore(c);
    const p = s.getState().runPurge(30);
    expect(s.getState().purgeBusy).toBe(true);
    finish();
    await p;
    expect(s.getState().purgeBusy).toBe(false);
  });
});

describe("settings store: retention", () => {
  it("loads rules in screen form with the grace window and the history", async () => {
    const s = createSettingsStore(client());
    await s.getState().loadRetention();
    expect(s.getState().retentionRules).toEqual([
      { ruleId: "r1", name: "Old", enabled: true, maxAgeDays: 365, senderKind: "", senderValue: "", folders: [] },
    ]);
    expect(s.getState().graceDays).toBe(14);
    expect(s.getState().retentionAudit).toEqual([{ ruleId: "r1", ruleName: "Old", nMessages: 4, nBytes: 40, at: 1700000000 }]);
  });

  it.each([
    ["saveRule", (st: ReturnType<typeof createSettingsStore>) => st.getState().saveRule(rule, true), "setRetentionRule", [rule, true]],
    ["removeRule", (st: ReturnType<typeof createSettingsStore>) => st.getState().removeRule("r1"), "deleteRetentionRule", ["r1"]],
  ] as const)("%s sends the change and reloads", async (_name, act, route, args) => {
    const c = client();
    const s = createSettingsStore(c);
    expect(await act(s)).toBe(true);
    expect(c[route]).toHaveBeenCalledWith(...args);
    expect(c.retentionRules).toHaveBeenCalledTimes(1);
    expect(c.retentionAudit).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["saveRule", { setRetentionRule: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().saveRule(rule, false)],
    ["removeRule", { deleteRetentionRule: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().removeRule("r1")],
    ["setGrace", { setRetentionConfig: fail() }, (st: ReturnType<typeof createSettingsStore>) => st.getState().setGrace(7)],
  ])("%s failing answers false, keeps the values and does not reload", async (_name, over, act) => {
    const c = client(over);
    const s = createSettingsStore(c);
    expect(await act(s)).toBe(false);
    expect(s.getState().graceDays).toBe(30);
    expect(s.getState().retentionError).toBe("purge: list candidates: disk I/O error");
    expect(s.getState().retentionBusy).toBe(false);
    expect(c.retentionRules).not.toHaveBeenCalled();
  });

  it("stores the grace window only once saved", async () => {
    const c = client();
    const s = createSettingsStore(c);
    expect(await s.getState().setGrace(60)).toBe(true);
    expect(c.setRetentionConfig).toHaveBeenCalledWith(60);
    expect(s.getState().graceDays).toBe(60);
  });

  it("opens the editor on a fresh rule or on a copy", () => {
    const s = createSettingsStore(client(), () => "fresh-id");
    s.getState().openRuleEditor();
    expect(s.getState().editorRule).toEqual({ ruleId: "fresh-id", name: "", enabled: true, maxAgeDays: 0, senderKind: "", senderValue: "", folders: [] });
    const existing = { ...rule, folders: ["Spam"] };
    s.getState().openRuleEditor(existing);
    s.getState().editorRule!.folders.push("Junk");
    expect(existing.folders).toEqual(["Spam"]);
    s.getState().closeRuleEditor();
    expect(s.getState().editorRule).toBeNull();
  });

  it("previews with times in milliseconds and gives nothing on failure", async () => {
    const s = createSettingsStore(client());
    const p = await s.getState().previewRule(rule);
    expect(p?.count).toBe(2);
    expect(p?.sample).toEqual([{ sender: "a@b.c", subject: "Hi", sentAt: 1700000000000, mailbox: "Spam" }]);
    const broken = createSettingsStore(client({ retentionPreview: fail(), exportMatches: fail() }));
    expect(await broken.getState().previewRule(rule)).toBeNull();
    expect(await broken.getState().exportRule(rule)).toBeNull();
  });

  it("passes on how many messages the export left out", async () => {
    const skips = vi.fn(async () => ({ count: 2, path: "/p.zip", skipped: 1, skippedIds: ["m9"] }));
    expect(await createSettingsStore(client({ exportMatches: skips })).getState().exportRule(rule)).toEqual({ count: 2, path: "/p.zip", skipped: 1 });
    expect(await createSettingsStore(client()).getState().exportRule(rule)).toEqual({ count: 2, path: "/home/u/Downloads/archive-export.zip" });
  });
});

describe("settings store: the rule editor's preview and export", () => {
  const opened = (over: Partial<SettingsFake> = {}) => {
    const s = createSettingsStore(client(over));
    s.getState().openRuleEditor(rule);
    return s;
  };

  it.each([
    ["the program's count of unreadable messages", { count: 2, path: "/p.zip", skipped: 1, skippedIds: ["m9"] }, 1],
    ["what the preview counted more", { count: 1, path: "/p.zip" }, 1],
    ["none left out", { count: 2, path: "/p.zip" }, 0],
  ])("exports the previewed matches and tells %s", async (_name, reply, skipped) => {
    const s = opened({ exportMatches: vi.fn(async () => reply) });
    await s.getState().exportEditorRule(rule);
    expect(s.getState().editorExport).toBeNull(); // nothing to export before a preview
    expect(await s.getState().previewEditorRule(rule)).toMatchObject({ count: 2 });
    await s.getState().exportEditorRule(rule);
    expect(s.getState()).toMatchObject({ editorExport: { count: reply.count, path: "/p.zip", skipped }, editorExporting: false });
  });

  it("forgets the preview and export when the rule changes, the editor closes or opens again", async () => {
    const s = opened();
    await s.getState().previewEditorRule(rule);
    await s.getState().exportEditorRule(rule);
    expect(s.getState().editorExport).not.toBeNull();
    s.getState().editorRuleChanged();
    expect(s.getState()).toMatchObject({ editorPreview: null, editorExport: null });
    await s.getState().previewEditorRule(rule);
    s.getState().closeRuleEditor();
    expect(s.getState().editorPreview).toBeNull();
    await s.getState().previewEditorRule(rule);
    s.getState().openRuleEditor();
    expect(s.getState().editorPreview).toBeNull();
  });

  it("drops a preview that comes back after the rule changed", async () => {
    let answer!: (v: unknown) => void;
    const s = opened({ retentionPreview: vi.fn(() => new Promise<unknown>((ok) => (answer = ok))) });
    const asked = s.getState().previewEditorRule(rule);
    expect(s.getState().editorPreviewing).toBe(true);
    s.getState().editorRuleChanged();
    answer({ count: 7, freedBytes: 0, byMailbox: {}, bytesByMailbox: {}, sample: [] });
    // The caller still gets its answer (saving asks for one), but the editor shows none.
    expect(await asked).toMatchObject({ count: 7 });
    expect(s.getState()).toMatchObject({ editorPreview: null, editorPreviewing: false });
  });
});
