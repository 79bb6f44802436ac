// The settings store for provider purge and archive retention. The API client
// is handed in; every action keeps the previous values when a call fails.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { api, errorText, ruleWire, toMillis, type Api, type ProviderInfo, type RetentionRule } from "../lib/api";
import { exportSkipped, newRule, ruleFromWire, type PurgeReport } from "../lib/settings";

export type SettingsClient = Api;

export interface AuditEntry {
  ruleId: string;
  ruleName: string;
  nMessages: number;
  nBytes: number;
  at: number;
}

export interface PreviewSample {
  sender: string;
  subject: string;
  /** Milliseconds. */
  sentAt: number;
  mailbox: string;
}

export interface RulePreview extends PurgeReport {
  sample: PreviewSample[];
}

export interface PurgeRunResult {
  moved: number;
  skipped: number;
  freedBytes: number;
}

/** What an export of the editor's matches wrote; `skipped` previewed messages were left out. */
export interface EditorExport {
  count: number;
  path: string;
  skipped: number;
}

export interface SettingsState {
  purge: { enabled: boolean; olderThanDays: number } | null;
  purgeReport: PurgeReport | null;
  purgeRunResult: PurgeRunResult | null;
  purgeBusy: boolean;
  purgeError: string;
  retentionRules: RetentionRule[];
  graceDays: number;
  retentionAudit: AuditEntry[];
  retentionBusy: boolean;
  retentionError: string;
  editorRule: RetentionRule | null;
  /** The editor's preview of its rule as it stands: null until asked, and after every change. */
  editorPreview: RulePreview | null;
  editorPreviewing: boolean;
  /** The last export of the previewed matches, until the rule changes. */
  editorExport: EditorExport | null;
  editorExporting: boolean;

  loadPurge: () => Promise<void>;
  setPurge: (enabled: boolean, days: number) => Promise<boolean>;
  dryRun: (days: number) => Promise<PurgeReport | null>;
  runPurge: (days: number) => Promise<PurgeRunResult | null>;
  loadRetention: () => Promise<void>;
  saveRule: (rule: RetentionRule, applyNow: boolean) => Promise<boolean>;
  removeRule: (id: string) => Promise<boolean>;
  setGrace: (days: number) => Promise<boolean>;
  openRuleEditor: (rule?: RetentionRule) => void;
  closeRuleEditor: () => void;
  /** The rule in the editor changed: its preview and export no longer describe it. */
  editorRuleChanged: () => void;
  /** Previews the editor's rule; a reply that arrives after a change is dropped (answered, not kept). */
  previewEditorRule: (rule: RetentionRule) => Promise<RulePreview | null>;
  /** Exports the previewed matches of the editor's rule; nothing without a preview. */
  exportEditorRule: (rule: RetentionRule) => Promise<void>;
  detectProvider: (email: string) => Promise<ProviderInfo | null>;
  /** What the rule matches now; none on failure. */
  previewRule: (rule: RetentionRule) => Promise<RulePreview | null>;
  /** Writes the rule's matches to a ZIP; none on failure. */
  exportRule: (rule: RetentionRule) => Promise<{ count: number; path: string; skipped?: number } | null>;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const counts = (v: unknown): Record<string, number> =>
  v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, n]) => [k, num(n)])) : {};

function auditEntry(v: unknown): AuditEntry {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    ruleId: typeof r.ruleId === "string" ? r.ruleId : "",
    ruleName: typeof r.ruleName === "string" ? r.ruleName : "",
    nMessages: num(r.nMessages),
    nBytes: num(r.nBytes),
    at: num(r.at),
  };
}

export function createSettingsStore(
  client: SettingsClient,
  newId: () => string = () => crypto.randomUUID(),
  fallbackError: () => string = () => "Something went wrong.",
): UseBoundStore<StoreApi<SettingsState>> {
  const text = (err: unknown) => errorText(err, fallbackError());

  // Each change of the editor's rule gets a number; a preview or export asked for
  // before it is not shown.
  let editorSeq = 0;
  const editorReset = { editorPreview: null, editorPreviewing: false, editorExport: null, editorExporting: false };

  return create<SettingsState>()((set, get) => {
    /** Runs a changing purge call under the busy flag; the error text is stored on failure. */
    async function purgeCall<T>(fn: () => Promise<T>): Promise<T | null> {
      set({ purgeBusy: true, purgeError: "" });
      try {
        return await fn();
      } catch (err) {
        set({ purgeError: text(err) });
        return null;
      } finally {
        set({ purgeBusy: false });
      }
    }
    async function retentionCall(fn: () => Promise<void>): Promise<boolean> {
      set({ retentionBusy: true, retentionError: "" });
      try {
        await fn();
        return true;
      } catch (err) {
        set({ retentionError: text(err) });
        return false;
      } finally {
        set({ retentionBusy: false });
      }
    }

    return {
      purge: null,
      purgeReport: null,
      purgeRunResult: null,
      purgeBusy: false,
      purgeError: "",
      retentionRules: [],
      graceDays: 30,
      retentionAudit: [],
      retentionBusy: false,
      retentionError: "",
      editorRule: null,
      ...editorReset,

      loadPurge: async () => {
        try {
          const r = await client.call("/purgeSettings", {});
          set({ purge: { enabled: r?.enabled === true, olderThanDays: num(r?.olderThanDays) }, purgeError: "" });
        } catch (err) {
          set({ purgeError: text(err) });
        }
      },

      setPurge: async (enabled, days) => {
        const ok = await purgeCall(async () => {
          await client.call("/setPurgeSettings", { Enabled: enabled, OlderThanDays: days });
          return true;
        });
        if (ok) set({ purge: { enabled, olderThanDays: days } });
        return ok === true;
      },

      dryRun: async (days) => {
        const r = await purgeCall(() => client.call("/purgeDryRun", { OlderThanDays: days }));
        if (!r) return null;
        const report: PurgeReport = {
          count: num(r.count),
          freedBytes: num(r.freedBytes),
          byMailbox: counts(r.byMailbox),
          bytesByMailbox: counts(r.bytesByMailbox),
        };
        set({ purgeReport: report });
        return report;
      },

      runPurge: async (days) => {
        const r = await purgeCall(() => client.call("/purgeRun", { OlderThanDays: days, Confirm: true }));
        if (!r) return null;
        const result = { moved: num(r.moved), skipped: num(r.skipped), freedBytes: num(r.freedBytes) };
        // What the last dry run counted has moved; it no longer describes the provider.
        set({ purgeRunResult: result, purgeReport: null });
        return result;
      },

      loadRetention: async () => {
        try {
          const [rules, audit] = await Promise.all([client.call("/retentionRules", {}), client.call("/retentionAudit", {})]);
          set({
            retentionRules: Array.isArray(rules?.rules) ? rules.rules.map(ruleFromWire) : [],
            graceDays: typeof rules?.graceDays === "number" ? rules.graceDays : 30,
            retentionAudit: audit.map(auditEntry),
            retentionError: "",
          });
        } catch (err) {
          set({ retentionError: text(err) });
        }
      },

      saveRule: async (rule, applyNow) => {
        const ok = await retentionCall(async () => void (await client.call("/setRetentionRule", { ...ruleWire(rule), apply_now: applyNow })));
        if (ok) {
          await get().loadRetention();
        }
        return ok;
      },

      removeRule: async (id) => {
        const ok = await retentionCall(async () => void (await client.call("/deleteRetentionRule", { RuleId: id })));
        if (ok) await get().loadRetention();
        return ok;
      },

      setGrace: async (days) => {
        const ok = await retentionCall(async () => void (await client.call("/setRetentionConfig", { GraceDays: days })));
        if (ok) set({ graceDays: days });
        return ok;
      },

      openRuleEditor: (rule) => {
        editorSeq++;
        set({ editorRule: rule ? { ...rule, folders: [...rule.folders] } : newRule(newId()), ...editorReset });
      },
      closeRuleEditor: () => {
        editorSeq++;
        set({ editorRule: null, ...editorReset });
      },
      editorRuleChanged: () => {
        editorSeq++;
        set(editorReset);
      },

      previewEditorRule: async (rule) => {
        const seq = editorSeq;
        set({ editorPreviewing: true });
        const p = await get().previewRule(rule);
        if (seq === editorSeq) set({ editorPreview: p, editorPreviewing: false });
        return p;
      },

      exportEditorRule: async (rule) => {
        const preview = get().editorPreview;
        if (!preview) return;
        const seq = editorSeq;
        set({ editorExporting: true });
        const r = await get().exportRule(rule);
        if (seq !== editorSeq) return;
        set({ editorExporting: false });
        if (!r) return;
        // The program's own count of unreadable messages, else what the preview counted more.
        set({ editorExport: { count: r.count, path: r.path, skipped: r.skipped ?? exportSkipped(preview.count, r.count) } });
      },

      previewRule: async (rule) => {
        try {
          const r = (await client.call("/retentionPreview", ruleWire(rule))) ?? {};
          const sample = Array.isArray(r.sample) ? r.sample : [];
          return {
            count: num(r.count),
            freedBytes: num(r.freedBytes),
            byMailbox: counts(r.byMailbox),
            bytesByMailbox: counts(r.bytesByMailbox),
            sample: sample.map((x: unknown) => {
              const o = (x && typeof x === "object" ? x : {}) as Record<string, unknown>;
              const str = (v: unknown) => (typeof v === "string" ? v : "");
              return { sender: str(o.sender), subject: str(o.subject), sentAt: toMillis(num(o.sentAt)), mailbox: str(o.mailbox) };
            }),
          };
        } catch {
          return null;
        }
      },

      exportRule: async (rule) => {
        try {
          const r = await client.call("/exportMatches", ruleWire(rule));
          const out: { count: number; path: string; skipped?: number } = { count: num(r?.count), path: typeof r?.path === "string" ? r.path : "" };
          // Messages that could not be read, as the program counted them.
          if (typeof r?.skipped === "number") out.skipped = num(r.skipped);
          return out;
        } catch {
          return null;
        }
      },

      detectProvider: async (email) => {
        try {
          return await client.call("/detectProvider", { Email: email });
        } catch {
          return null;
        }
      },
    };
  });
}

export const useSettings = createSettingsStore(api());
