// Moving archived old mail to the provider's Trash: the age presets, the
// on/off switch with its confirmation, the dry run, "Run now" and the report.
import { CircleOff, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button, ConfirmDialog, ErrorBox, WarningBox } from "../../components/ui";
import { countKey, countWord, folderName, useLocale, useT } from "../../i18n";
import { formatBytes, formatNumber } from "../../lib/format";
import { DEFAULT_PURGE_DAYS, PURGE_PRESETS, canRunPurge, purgePresetKey } from "../../lib/settings";
import { useSettings } from "../../stores/settings";
import { OptionButton, SectionHead } from "./controls";

export function PurgeTab() {
  const t = useT();
  const locale = useLocale();
  const purge = useSettings((s) => s.purge);
  const report = useSettings((s) => s.purgeReport);
  const runResult = useSettings((s) => s.purgeRunResult);
  const busy = useSettings((s) => s.purgeBusy);
  const error = useSettings((s) => s.purgeError);
  const [days, setDays] = useState(DEFAULT_PURGE_DAYS);
  const [reportDays, setReportDays] = useState<number | null>(null);
  const [confirmOn, setConfirmOn] = useState(false);
  const [confirmRun, setConfirmRun] = useState(false);
  const [ranNow, setRanNow] = useState(false);

  useEffect(() => {
    void useSettings.getState().loadPurge();
  }, []);
  const storedDays = purge?.olderThanDays ?? 0;
  useEffect(() => {
    if (storedDays > 0) setDays(storedDays);
  }, [storedDays]);

  const num = (n: number) => countWord(locale, n, formatNumber(n, locale));
  const presetKey = purgePresetKey(days);
  const label = presetKey ? t(presetKey) : t("purge.days", { days: num(days) });
  const enabled = purge?.enabled === true;
  const shownReport = report !== null && reportDays !== null ? report : null;

  const choose = (d: number) => {
    setDays(d);
    setReportDays(null);
    if (enabled) void useSettings.getState().setPurge(true, d);
  };
  const dryRun = async () => {
    setRanNow(false);
    const r = await useSettings.getState().dryRun(days);
    if (r) setReportDays(days);
  };
  // Turning the daily run on moves mail every day from now on: the dry run for the
  // chosen age is shown first and the question states what would go today.
  const askTurnOn = async () => {
    if (reportDays !== days || report === null) {
      setRanNow(false);
      const r = await useSettings.getState().dryRun(days);
      if (!r) return;
      setReportDays(days);
    }
    setConfirmOn(true);
  };
  const runNow = async () => {
    setConfirmRun(false);
    const r = await useSettings.getState().runPurge(days);
    if (r) {
      setReportDays(null);
      setRanNow(true);
    }
  };

  return (
    <div className="space-y-6">
      <SectionHead title={t("purge.title")} desc={t("purge.desc")} />
      <WarningBox>{t("purge.warning")}</WarningBox>

      <div className="space-y-2">
        <div className="text-sm font-medium">{t("purge.olderThan")}</div>
        <div className="grid grid-cols-4 gap-2" data-testid="purge-presets">
          {PURGE_PRESETS.map((p) => (
            <OptionButton key={p.days} chosen={days === p.days} onClick={() => choose(p.days)} disabled={busy}>
              {t(p.key)}
            </OptionButton>
          ))}
        </div>
      </div>

      <div className="flex items-center gap-3 rounded-lg border border-border bg-card px-4 py-3" data-testid="purge-status">
        {enabled ? (
          <Trash2 className="size-5 text-warning" aria-hidden />
        ) : (
          // Off is neither good nor bad news: a neutral mark, not a green shield.
          <CircleOff className="size-5 text-muted-foreground" aria-hidden />
        )}
        <span className="flex-1 text-sm font-medium">{enabled ? t("purge.statusOn") : t("purge.statusOff")}</span>
        {enabled ? (
          <Button variant="destructive" size="sm" disabled={busy} onClick={() => void useSettings.getState().setPurge(false, days)}>
            {t("purge.turnOff")}
          </Button>
        ) : (
          <Button size="sm" disabled={busy || purge === null} onClick={() => void askTurnOn()}>
            {t("purge.turnOn")}
          </Button>
        )}
      </div>

      <div className="flex gap-2">
        <Button variant="outline" onClick={() => void dryRun()} busy={busy}>
          {t("purge.dryRun")}
        </Button>
        <Button
          variant="destructive"
          disabled={busy || !canRunPurge(report, reportDays, days)}
          onClick={() => setConfirmRun(true)}
        >
          {t("purge.runNow")}
        </Button>
      </div>

      {shownReport && reportDays !== null && (
        <div className="space-y-2 rounded-lg border border-border bg-card px-4 py-3 text-sm" data-testid="purge-report">
          <div className="font-medium">
            {shownReport.count === 0
              ? t("purge.reportNothing", { days: num(reportDays) })
              : t(countKey("purge.reportWould", shownReport.count), { n: num(shownReport.count), days: num(reportDays) })}
          </div>
          {shownReport.count > 0 && shownReport.freedBytes > 0 && (
            <div className="text-muted-foreground">{t("purge.reportFreed", { size: formatBytes(shownReport.freedBytes, locale) })}</div>
          )}
          {Object.keys(shownReport.byMailbox).length > 0 && (
            <ul className="space-y-0.5">
              {Object.entries(shownReport.byMailbox).map(([box, n]) => (
                <li key={box} className="flex gap-3">
                  <span className="min-w-0 flex-1 truncate">{folderName(locale, box) || "—"}</span>
                  <span className="text-muted-foreground tabular-nums">
                    {t(countKey("purge.reportMailbox", n), { n: num(n) })}
                    {(shownReport.bytesByMailbox[box] ?? 0) > 0 && ` · ${formatBytes(shownReport.bytesByMailbox[box], locale)}`}
                  </span>
                </li>
              ))}
            </ul>
          )}
          <div className="text-xs text-muted-foreground">{t("purge.reportPreview")}</div>
        </div>
      )}

      {ranNow && runResult && (
        <div role="status" className="rounded-lg border border-success/40 bg-success/10 px-4 py-3 text-sm" data-testid="purge-result">
          {runResult.skipped > 0
            ? t("purge.runResultSkipped", { moved: formatNumber(runResult.moved, locale), skipped: formatNumber(runResult.skipped, locale) })
            : t("purge.runResult", { moved: num(runResult.moved) })}
        </div>
      )}

      {error && <ErrorBox>{error}</ErrorBox>}

      <ConfirmDialog
        open={confirmOn && report !== null}
        title={t("purge.confirmTitle")}
        emphasized
        message={t("purge.confirmBody", { label })}
        confirmLabel={t("purge.confirmEnable")}
        busy={busy}
        onCancel={() => setConfirmOn(false)}
        onConfirm={async () => {
          if (await useSettings.getState().setPurge(true, days)) setConfirmOn(false);
        }}
      >
        <p className="text-sm text-muted-foreground">{t("purge.confirmDesc")}</p>
        {report && (
          <p className="text-sm font-medium" data-testid="purge-confirm-now">
            {report.count === 0
              ? t("purge.confirmNowNone", { label })
              : t(countKey("purge.confirmNow", report.count), { n: num(report.count), size: formatBytes(report.freedBytes, locale) })}
          </p>
        )}
        <p className="text-sm text-muted-foreground">{t("purge.confirmRecommend")}</p>
      </ConfirmDialog>

      <ConfirmDialog
        open={confirmRun && report !== null}
        title={t("purge.runConfirmTitle")}
        emphasized
        message={
          report
            ? t("purge.runConfirmBody", { n: num(report.count), size: formatBytes(report.freedBytes, locale), days: num(days) })
            : ""
        }
        confirmLabel={t("purge.runConfirmGo")}
        busy={busy}
        onCancel={() => setConfirmRun(false)}
        onConfirm={() => void runNow()}
      />
    </div>
  );
}
