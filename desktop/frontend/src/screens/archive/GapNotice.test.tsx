import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { translate, type Language } from "../../i18n";
import type { ArchiveGap } from "../../lib/api";
import { gapSummary } from "../../lib/archive";
import { GapReport } from "./GapNotice";

const render = (lang: Language, gaps: ArchiveGap[], accountUuid?: string) =>
  renderToStaticMarkup(<GapReport gaps={gaps} accountUuid={accountUuid} lang={lang} t={(k, p) => translate(lang, k, p)} />);

const gap = (over: Partial<ArchiveGap>): ArchiveGap => ({
  accountUuid: "a1",
  mailbox: "INBOX",
  onServer: 10,
  missing: 0,
  refused: 0,
  tooLarge: 0,
  notFetched: 0,
  unknown: 0,
  checkedAt: 1,
  ...over,
});

const report = [
  gap({ mailbox: "INBOX", missing: 2, refused: 1, tooLarge: 1 }),
  gap({ mailbox: "Sent", missing: 1, unknown: 1 }),
  gap({ accountUuid: "a2", mailbox: "INBOX", missing: 20, notFetched: 20 }),
  gap({ accountUuid: "a2", mailbox: "Old", missing: 0 }),
];

// The visible text of rendered markup.
const text = (html: string) => html.replace(/<[^>]*>/g, "").replace(/&#x27;/g, "'");

describe("completeness report", () => {
  it("sums an account's mailboxes, or all, and keeps only the reasons that apply", () => {
    expect(gapSummary(undefined)).toEqual({ missing: 0, mailboxes: [] });
    expect(gapSummary(report, "a1")).toEqual({
      missing: 3,
      mailboxes: [
        {
          accountUuid: "a1",
          mailbox: "INBOX",
          missing: 2,
          reasons: [
            { key: "gaps.reason.refused", n: 1 },
            { key: "gaps.reason.tooLarge", n: 1 },
          ],
        },
        { accountUuid: "a1", mailbox: "Sent", missing: 1, reasons: [{ key: "gaps.reason.unknown", n: 1 }] },
      ],
    });
    expect(gapSummary(report).missing).toBe(23);
    expect(gapSummary(report).mailboxes.map((m) => m.mailbox)).toEqual(["INBOX", "Sent", "INBOX"]);
    expect(gapSummary(report, "nobody")).toEqual({ missing: 0, mailboxes: [] });
  });

  it.each([
    ["en", "a1", "3 messages could not be archived — details", ["Inbox: 2 — refused by the server (1), too large (1)", "Sent: 1 — reason unknown (1)"]],
    ["en", "a2", "20 messages could not be archived — details", ["Inbox: 20 — not yet fetched (20)"]],
    ["ro", "a1", "3 mesaje nu au putut fi arhivate — detalii", ["Inbox: 2 — refuzate de server (1), prea mari (1)", "Trimise: 1 — motiv necunoscut (1)"]],
    ["ro", "a2", "20 de mesaje nu au putut fi arhivate — detalii", ["Inbox: 20 — încă nepreluate (20)"]],
  ] as const)("tells in %s what account %s misses and why", (lang, account, line, items) => {
    const html = render(lang, report, account);
    const summary = /<summary[^>]*>(.*)<\/summary>/.exec(html);
    expect(text(summary?.[1] ?? "")).toBe(line);
    const listed = [...html.matchAll(/<li>(.*?)<\/li>/g)].map((m) => text(m[1]));
    expect(listed).toEqual(items);
  });

  it("says one message in the singular and nothing at all without a gap", () => {
    const one = render("en", [gap({ missing: 1, refused: 1 })]);
    expect(text(one)).toContain("1 message could not be archived — details");
    expect(render("en", report, "nobody")).toBe("");
    expect(render("ro", [])).toBe("");
  });
});
