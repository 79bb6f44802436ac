import { senderKey } from "./format";
// Pure rules of the settings screens: presets, rule summaries and conditions,
// the folder list of the rule editor, and when the purge "Run now" is allowed.
import type { RetentionRule } from "./api";

export const PURGE_PRESETS: { key: string; days: number }[] = [
  { key: "purge.preset.1w", days: 7 },
  { key: "purge.preset.2w", days: 14 },
  { key: "purge.preset.1m", days: 30 },
  { key: "purge.preset.2m", days: 60 },
  { key: "purge.preset.3m", days: 90 },
  { key: "purge.preset.6m", days: 180 },
  { key: "purge.preset.1y", days: 365 },
  { key: "purge.preset.2y", days: 730 },
];

export const DEFAULT_PURGE_DAYS = 180;
export const GRACE_PRESETS = [7, 14, 30, 60, 90];
export const AGE_CHOICES: { key: string; days: number }[] = [
  { key: "retention.ageAny", days: 0 },
  { key: "purge.preset.1y", days: 365 },
  { key: "purge.preset.2y", days: 730 },
  { key: "retention.age5y", days: 1825 },
  { key: "retention.age10y", days: 3650 },
];
export const SPAM_FOLDERS = ["Spam", "Junk", "Bulk"];

/** The catalog key of the preset for `days`, or undefined when none matches. */
export function purgePresetKey(days: number): string | undefined {
  return PURGE_PRESETS.find((p) => p.days === days)?.key;
}

/** Whether the rule selects anything at all: an age, a sender value or a folder. */
export function hasCondition(rule: RetentionRule): boolean {
  return (
    rule.maxAgeDays > 0 || (rule.senderKind !== "" && rule.senderValue.trim() !== "") || rule.folders.length > 0
  );
}

/** Splits the editor's folder text on commas, trimmed, empty parts dropped. */
export function parseFolders(text: string): string[] {
  return text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export function joinFolders(folders: string[]): string {
  return folders.join(", ");
}

/** The one-line summary of a rule; `ageText` renders "older than {days}d", `any` the empty case. */
export function ruleSummary(rule: RetentionRule, ageText: (days: number) => string, any: string): string {
  const parts: string[] = [];
  if (rule.maxAgeDays > 0) parts.push(ageText(rule.maxAgeDays));
  if (rule.senderKind !== "" && rule.senderValue !== "") parts.push(rule.senderValue);
  if (rule.folders.length > 0) parts.push(rule.folders.join("/"));
  return parts.length === 0 ? any : parts.join(" · ");
}

export interface PurgeReport {
  count: number;
  freedBytes: number;
  byMailbox: Record<string, number>;
  bytesByMailbox: Record<string, number>;
}

/** "Run now" needs a dry run for the selected age that found something. */
export function canRunPurge(report: PurgeReport | null, reportDays: number | null, selectedDays: number): boolean {
  return report !== null && report.count > 0 && reportDays === selectedDays;
}

/** How many previewed messages an export left out (never negative). */
export function exportSkipped(previewed: number, exported: number): number {
  return Math.max(0, previewed - exported);
}

export function newRule(id: string): RetentionRule {
  return { ruleId: id, name: "", enabled: true, maxAgeDays: 0, senderKind: "", senderValue: "", folders: [] };
}

/** Reads a rule in either record (snake-case) or screen form; missing fields get the empty values. */
export function ruleFromWire(v: unknown): RetentionRule {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const pick = (a: string, b: string) => r[a] ?? r[b];
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  const folders = pick("folders", "Folders");
  return {
    ruleId: str(pick("ruleId", "rule_id")),
    name: str(r.name),
    enabled: pick("enabled", "enabled") !== false,
    maxAgeDays: Number(pick("maxAgeDays", "max_age_days")) || 0,
    senderKind: str(pick("senderKind", "sender_kind")),
    senderValue: str(pick("senderValue", "sender_value")),
    folders: Array.isArray(folders) ? folders.filter((f): f is string => typeof f === "string") : [],
  };
}

/**
 * A new rule for every message from this sender's exact address (as rules match it,
 * lower-cased; the whole text when it holds none); `name` names it.
 */
export function blockSenderRule(id: string, sender: string, name: (address: string) => string): RetentionRule {
  const address = senderKey(sender) ?? sender.trim().toLowerCase();
  return { ...newRule(id), name: name(address), senderKind: "address", senderValue: address };
}
