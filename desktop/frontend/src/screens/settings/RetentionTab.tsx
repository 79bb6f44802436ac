// Archive retention: the grace window, the rule list and the erasure history.
import { Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button, ConfirmDialog, ErrorBox, WarningBox } from "../../components/ui";
import { countKey, countWord, useLocale, useT } from "../../i18n";
import type { RetentionRule } from "../../lib/api";
import { formatBytes, formatNumber, longDate } from "../../lib/format";
import { GRACE_PRESETS, ruleSummary } from "../../lib/settings";
import { useSettings } from "../../stores/settings";
import { OptionButton, SectionHead } from "./controls";

/** The summary of a rule in the current language. */
export function useRuleSummary(): (rule: RetentionRule) => string {
  const t = useT();
  return (rule) => ruleSummary(rule, (days) => t("retention.summaryAge", { days }), t("retention.senderAny"));
}

export function RetentionTab() {
  const t = useT();
  const locale = useLocale();
  const rules = useSettings((s) => s.retentionRules);
  const grace = useSettings((s) => s.graceDays);
  const audit = useSettings((s) => s.retentionAudit);
  const busy = useSettings((s) => s.retentionBusy);
  const error = useSettings((s) => s.retentionError);
  const summary = useRuleSummary();
  const [deleting, setDeleting] = useState<RetentionRule | null>(null);
  const num = (n: number) => countWord(locale, n, formatNumber(n, locale));

  useEffect(() => {
    void useSettings.getState().loadRetention();
  }, []);

  return (
    <div className="space-y-6">
      <SectionHead title={t("retention.title")} desc={t("retention.desc")} />
      <WarningBox>{t("retention.warning")}</WarningBox>

      <div className="space-y-2">
        <div className="text-sm font-medium">{t("retention.grace")}</div>
        <div className="grid grid-cols-5 gap-2" data-testid="grace-presets">
          {GRACE_PRESETS.map((d) => (
            <OptionButton key={d} chosen={grace === d} disabled={busy} onClick={() => void useSettings.getState().setGrace(d)}>
              {t("retention.graceDays", { n: num(d) })}
            </OptionButton>
          ))}
        </div>
      </div>

      <div className="space-y-2">
        <div className="flex items-center">
          <h3 className="flex-1 text-sm font-semibold">{t("retention.rulesTitle")}</h3>
          <Button size="sm" onClick={() => useSettings.getState().openRuleEditor()}>
            <Plus className="size-4" aria-hidden />
            {t("retention.add")}
          </Button>
        </div>
        {rules.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("retention.noRules")}</p>
        ) : (
          <ul className="divide-y divide-border rounded-lg border border-border bg-card" data-testid="rule-list">
            {rules.map((r) => (
              <li key={r.ruleId} className="flex items-center gap-3 px-4 py-2" data-rule={r.ruleId}>
                <div className={r.enabled ? "min-w-0 flex-1" : "min-w-0 flex-1 opacity-60"}>
                  <div className="truncate text-sm font-medium">{r.name || summary(r)}</div>
                  <div className="truncate text-xs text-muted-foreground">{summary(r)}</div>
                </div>
                <Button
                  size="sm"
                  variant="outline"
                  disabled={busy}
                  onClick={() => void useSettings.getState().saveRule({ ...r, enabled: !r.enabled }, false)}
                >
                  {r.enabled ? t("retention.disable") : t("retention.enable")}
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={t("retention.edit")}
                  title={t("retention.edit")}
                  onClick={() => useSettings.getState().openRuleEditor(r)}
                >
                  <Pencil className="size-4" aria-hidden />
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  className="text-destructive"
                  aria-label={t("retention.remove")}
                  title={t("retention.remove")}
                  onClick={() => setDeleting(r)}
                >
                  <Trash2 className="size-4" aria-hidden />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </div>

      <div className="space-y-2">
        <h3 className="text-sm font-semibold">{t("retention.historyTitle")}</h3>
        {audit.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("retention.historyNone")}</p>
        ) : (
          <ul className="space-y-1 text-sm" data-testid="erasure-history">
            {audit.map((a, i) => (
              <li key={i} className="flex gap-3">
                <span className="min-w-0 flex-1 truncate">{a.ruleName || a.ruleId}</span>
                <span className="text-muted-foreground tabular-nums">
                  {t(countKey("retention.historyRow", a.nMessages), { n: num(a.nMessages), size: formatBytes(a.nBytes, locale) })}
                </span>
                <span className="text-muted-foreground">{longDate(a.at * 1000, locale)}</span>
              </li>
            ))}
          </ul>
        )}
      </div>

      {error && <ErrorBox>{error}</ErrorBox>}

      <ConfirmDialog
        open={deleting !== null}
        title={t("retention.deleteTitle")}
        message={t("retention.deleteBody")}
        confirmLabel={t("retention.deleteConfirm")}
        busy={busy}
        onCancel={() => setDeleting(null)}
        onConfirm={async () => {
          if (deleting) await useSettings.getState().removeRule(deleting.ruleId);
          setDeleting(null);
        }}
      />
    </div>
  );
}
