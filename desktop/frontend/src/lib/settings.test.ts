import { describe, expect, it } from "vitest";
import { countKey, countWord } from "../i18n";
import type { RetentionRule } from "./api";
import { blockSenderRule, canRunPurge, exportSkipped, hasCondition, newRule, parseFolders, purgePresetKey, ruleFromWire, ruleSummary } from "./settings";

const rule = (over: Partial<RetentionRule>): RetentionRule => ({ ...newRule("r1"), ...over });
const report = (count: number) => ({ count, freedBytes: count * 10, byMailbox: {}, bytesByMailbox: {} });

describe("retention rule rules", () => {
  it.each([
    ["nothing set", rule({}), false],
    ["an age", rule({ maxAgeDays: 365 }), true],
    ["a sender kind without value", rule({ senderKind: "domain", senderValue: "" }), false],
    ["a blank sender value", rule({ senderKind: "address", senderValue: "   " }), false],
    ["a sender value without kind", rule({ senderValue: "x@example.org" }), false],
    ["a sender", rule({ senderKind: "domain", senderValue: "example.org" }), true],
    ["a folder only", rule({ folders: ["Spam"] }), true],
  ])("%s: has a condition = %s", (_name, r, want) => {
    expect(hasCondition(r)).toBe(want);
  });

  it.each([
    ["no condition", rule({}), "Any sender"],
    ["age only", rule({ maxAgeDays: 30 }), "older than 30d"],
    ["all parts in order", rule({ maxAgeDays: 365, senderKind: "domain", senderValue: "ex.org", folders: ["Spam", "Junk"] }), "older than 365d · ex.org · Spam/Junk"],
    ["sender value without kind is left out", rule({ senderValue: "ex.org", folders: ["Bulk"] }), "Bulk"],
  ])("summary with %s", (_name, r, want) => {
    expect(ruleSummary(r, (d) => `older than ${d}d`, "Any sender")).toBe(want);
  });

  it.each([
    ["Spam, Junk", ["Spam", "Junk"]],
    [" Spam ,, Junk ,", ["Spam", "Junk"]],
    [",,  ,", []],
    ["", []],
    ["Work/Projects", ["Work/Projects"]],
  ])("folder text %j gives %j", (text, want) => {
    expect(parseFolders(text)).toEqual(want);
  });

  it("reads rules in record and screen form", () => {
    const wire = { rule_id: "a", name: "N", enabled: false, max_age_days: 730, sender_kind: "address", sender_value: "x@y.z", folders: ["Spam"] };
    const want = { ruleId: "a", name: "N", enabled: false, maxAgeDays: 730, senderKind: "address", senderValue: "x@y.z", folders: ["Spam"] };
    expect(ruleFromWire(wire)).toEqual(want);
    expect(ruleFromWire(want)).toEqual(want);
    expect(ruleFromWire({ ruleId: "b", folders: null })).toEqual({ ...newRule("b") });
  });
});

describe("provider purge rules", () => {
  it.each([
    ["no dry run yet", null, null, 365, false],
    ["a report for another age", report(4), 180, 365, false],
    ["a report that found nothing", report(0), 365, 365, false],
    ["a report for this age", report(4), 365, 365, true],
  ])("run now with %s: %s", (_name, r, forDays, selected, want) => {
    expect(canRunPurge(r, forDays, selected)).toBe(want);
  });

  it("names presets and only presets", () => {
    expect(purgePresetKey(365)).toBe("purge.preset.1y");
    expect(purgePresetKey(7)).toBe("purge.preset.1w");
    expect(purgePresetKey(100)).toBeUndefined();
  });

  it("counts what an export left out, never below zero", () => {
    expect(exportSkipped(10, 7)).toBe(3);
    expect(exportSkipped(10, 10)).toBe(0);
    expect(exportSkipped(3, 5)).toBe(0);
  });
});

describe("counts before nouns", () => {
  it.each([
    ["en", 200, "200"],
    ["ro", 0, "0"],
    ["ro", 1, "1"],
    ["ro", 19, "19"],
    ["ro", 20, "20 de"],
    ["ro", 100, "100 de"],
    ["ro", 101, "101"],
    ["ro", 119, "119"],
    ["ro", 120, "120 de"],
    ["ro", 1000, "1000 de"],
  ] as const)("%s %d -> %s", (lang, n, want) => {
    expect(countWord(lang, n)).toBe(want);
  });

  it("keeps the formatted number", () => {
    expect(countWord("ro", 1000, "1.000")).toBe("1.000 de");
  });

  it.each([
    ["trash.usage", 1, "trash.usageOne"],
    ["trash.usage", 0, "trash.usage"],
    ["trash.usage", 2, "trash.usage"],
    ["retention.graceDays", 1, "retention.graceDays"],
  ])("the text for %s with %d is %s", (base, n, want) => {
    expect(countKey(base, n)).toBe(want);
  });
});

describe("blocking a sender", () => {
  it.each([
    ["Ann Example <Ann@Example.org>", "ann@example.org"],
    ["news@shop.example", "news@shop.example"],
    ["  \"Shop, Inc\" <deals@shop.example>  ", "deals@shop.example"],
  ])("%s becomes a rule on %s", (sender, address) => {
    const r = blockSenderRule("id1", sender, (a) => `Block ${a}`);
    expect(r).toEqual({ ...newRule("id1"), name: `Block ${address}`, senderKind: "address", senderValue: address });
    expect(hasCondition(r)).toBe(true);
  });
});
