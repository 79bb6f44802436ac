// The completeness report where the user looks: "3 messages could not be archived —
// details", opening to the mailboxes and the reasons.
import { TriangleAlert } from "lucide-react";
import { countKey, countWord, folderName, useLocale, useT, type Language, type TFunction } from "../../i18n";
import type { ArchiveGap } from "../../lib/api";
import { gapSummary } from "../../lib/archive";

/** Nothing when every message of the account (or of all accounts) is archived. */
export function GapNotice({ gaps, accountUuid }: { gaps: ArchiveGap[] | undefined; accountUuid?: string }) {
  return <GapReport gaps={gaps} accountUuid={accountUuid} t={useT()} lang={useLocale()} />;
}

/** GapNotice in a given language. */
export function GapReport({
  gaps,
  accountUuid,
  t,
  lang,
}: {
  gaps: ArchiveGap[] | undefined;
  accountUuid?: string;
  t: TFunction;
  lang: Language;
}) {
  const summary = gapSummary(gaps, accountUuid);
  if (summary.missing === 0) return null;
  return (
    <details className="text-xs text-warning" data-testid="gap-notice">
      <summary className="flex cursor-pointer list-none items-center gap-1.5">
        <TriangleAlert className="size-3.5 shrink-0" aria-hidden />
        <span>
          {t(countKey("gaps.line", summary.missing), { n: countWord(lang, summary.missing) })} —{" "}
          <span className="underline">{t("gaps.details")}</span>
        </span>
      </summary>
      <ul className="mt-1 space-y-0.5 ps-5 text-muted-foreground" aria-label={t("gaps.title")}>
        {summary.mailboxes.map((m) => (
          <li key={m.accountUuid + "\n" + m.mailbox}>
            {t("gaps.mailbox", { mailbox: folderName(lang, m.mailbox), n: m.missing })}
            {m.reasons.length > 0 && " — " + m.reasons.map((r) => t(r.key, { n: r.n })).join(", ")}
          </li>
        ))}
      </ul>
    </details>
  );
}
