// The retention rule editor: the rule's conditions, its preview, exporting the
// matches, and saving with or without applying it to the mail already archived.
// Applying to existing mail asks first, with the previewed count and size.
import { useEffect, useId, useState } from "react";
import { Button, ConfirmDialog, Dialog, ErrorBox, Input, WarningBox } from "../../components/ui";
import { countKey, countWord, folderName, t as tNow, useLocale, useT } from "../../i18n";
import type { RetentionRule } from "../../lib/api";
import { formatBytes, formatNumber, longDate } from "../../lib/format";
import { AGE_CHOICES, SPAM_FOLDERS, hasCondition, joinFolders, parseFolders } from "../../lib/settings";
import { useMail } from "../../stores/mail";
import { useSettings } from "../../stores/settings";
import { toast } from "../../stores/toast";

const selectClass =
  "h-9 w-full rounded-md border border-input bg-background px-2 text-sm text-foreground shadow-xs " +
  "focus-visible:outline-none focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/30";

export function RuleEditor() {
  const rule = useSettings((s) => s.editorRule);
  if (!rule) return null;
  return <RuleEditorDialog key={rule.ruleId} initial={rule} />;
}

function RuleEditorDialog({ initial }: { initial: RetentionRule }) {
  const t = useT();
  const locale = useLocale();
  const ids = useId();
  const rules = useSettings((s) => s.retentionRules);
  const grace = useSettings((s) => s.graceDays);
  const busy = useSettings((s) => s.retentionBusy);
  const [rule, setRule] = useState<RetentionRule>(initial);
  const [foldersText, setFoldersText] = useState(joinFolders(initial.folders));
  const [applyNow, setApplyNow] = useState(true);
  const preview = useSettings((s) => s.editorPreview);
  const previewing = useSettings((s) => s.editorPreviewing);
  const exported = useSettings((s) => s.editorExport);
  const exporting = useSettings((s) => s.editorExporting);
  const [confirming, setConfirming] = useState(false);
  // A failed save keeps the editor open; its reason shows here as well as on the
  // retention tab, which may not be open behind the editor (Block sender…).
  const [saveError, setSaveError] = useState("");
  const editing = rules.some((r) => r.ruleId === initial.ruleId);
  const valid = hasCondition(rule);
  const close = () => useSettings.getState().closeRuleEditor();
  const num = (n: number) => countWord(locale, n, formatNumber(n, locale));

  // The grace window shown in the apply-now line is the stored one.
  useEffect(() => {
    if (useSettings.getState().retentionRules.length === 0) void useSettings.getState().loadRetention();
  }, []);

  const change = (patch: Partial<RetentionRule>) => {
    setRule((r) => ({ ...r, ...patch }));
    useSettings.getState().editorRuleChanged();
    setSaveError("");
  };

  const runPreview = () => useSettings.getState().previewEditorRule(rule);
  const runExport = () => useSettings.getState().exportEditorRule(rule);
  const exportNote = exported && {
    text:
      exported.skipped > 0
        ? t("retention.exportPartial", { n: num(exported.count), path: exported.path, skipped: formatNumber(exported.skipped, locale) })
        : t("retention.exported", { n: num(exported.count), path: exported.path }),
    partial: exported.skipped > 0,
  };

  const save = async () => {
    setConfirming(false);
    setSaveError("");
    const ok = await useSettings.getState().saveRule(rule, applyNow);
    if (!ok) {
      setSaveError(useSettings.getState().retentionError || tNow("common.somethingWrong"));
      return;
    }
    if (applyNow) void useMail.getState().reloadMessages();
    toast(tNow(editing ? "retention.savedEdit" : "retention.savedNew"), "success");
    close();
  };

  // An enabled rule bins the archived mail it matches, now or at the daily
  // clean-up, and erases it after the grace window: the preview is shown first
  // and the question names what will go.
  const onSave = async () => {
    if (!rule.enabled) return void save();
    const p = preview ?? (await runPreview());
    if (!p) return;
    if (p.count === 0) return void save();
    setConfirming(true);
  };

  return (
    <Dialog
      open
      onClose={close}
      className="max-w-[42rem]"
      title={editing ? t("retention.editTitle") : t("retention.addTitle")}
      footer={
        <>
          <Button variant="outline" onClick={close}>
            {t("common.cancel")}
          </Button>
          <Button variant="destructive" disabled={!valid || busy || previewing} busy={busy} onClick={() => void onSave()}>
            {t("retention.save")}
          </Button>
        </>
      }
    >
      <div className="space-y-4" data-testid="rule-editor">
        <div className="space-y-1.5">
          <label htmlFor={ids + "name"} className="block text-sm font-medium">
            {t("retention.name")}
          </label>
          <Input
            id={ids + "name"}
            value={rule.name}
            placeholder={t("retention.namePh")}
            onChange={(e) => change({ name: e.target.value })}
            data-autofocus
          />
        </div>
        <div className="grid grid-cols-2 gap-3">
          <div className="space-y-1.5">
            <label htmlFor={ids + "age"} className="block text-sm font-medium">
              {t("retention.condAge")}
            </label>
            <select
              id={ids + "age"}
              className={selectClass}
              value={rule.maxAgeDays}
              onChange={(e) => change({ maxAgeDays: Number(e.target.value) })}
            >
              {AGE_CHOICES.some((a) => a.days === rule.maxAgeDays) ? null : (
                <option value={rule.maxAgeDays}>{t("purge.days", { days: num(rule.maxAgeDays) })}</option>
              )}
              {AGE_CHOICES.map((a) => (
                <option key={a.days} value={a.days}>
                  {t(a.key)}
                </option>
              ))}
            </select>
          </div>
          <div className="space-y-1.5">
            <label htmlFor={ids + "kind"} className="block text-sm font-medium">
              {t("retention.condSender")}
            </label>
            <select
              id={ids + "kind"}
              className={selectClass}
              value={rule.senderKind}
              onChange={(e) => change({ senderKind: e.target.value })}
            >
              <option value="">{t("retention.senderAny")}</option>
              <option value="address">{t("retention.senderAddress")}</option>
              <option value="domain">{t("retention.senderDomain")}</option>
            </select>
          </div>
        </div>
        <Input
          aria-label={t("retention.condSender")}
          value={rule.senderValue}
          disabled={rule.senderKind === ""}
          placeholder={t("retention.senderValuePh")}
          onChange={(e) => change({ senderValue: e.target.value })}
        />
        <div className="space-y-1.5">
          <div className="flex items-center">
            <label htmlFor={ids + "folders"} className="flex-1 text-sm font-medium">
              {t("retention.condFolders")}
            </label>
            <button
              type="button"
              className="text-xs text-primary hover:underline"
              onClick={() => {
                setFoldersText(joinFolders(SPAM_FOLDERS));
                change({ folders: [...SPAM_FOLDERS] });
              }}
            >
              {t("retention.spamPreset")}
            </button>
          </div>
          <Input
            id={ids + "folders"}
            value={foldersText}
            placeholder={t("retention.foldersPh")}
            onChange={(e) => {
              setFoldersText(e.target.value);
              change({ folders: parseFolders(e.target.value) });
            }}
            onBlur={() => setFoldersText(joinFolders(rule.folders))}
          />
        </div>

        <div className="flex gap-2">
          <Button variant="outline" disabled={!valid} busy={previewing} onClick={() => void runPreview()}>
            {t("retention.preview")}
          </Button>
          {preview && preview.count > 0 && (
            <Button variant="outline" busy={exporting} onClick={() => void runExport()}>
              {t("retention.exportFirst")}
            </Button>
          )}
        </div>

        {preview && (
          <div className="space-y-2 rounded-lg border border-border bg-muted/40 px-3 py-2 text-sm" data-testid="rule-preview">
            <div className="font-medium">
              {preview.count === 0
                ? t("retention.previewNone")
                : t(countKey("retention.previewWould", preview.count), {
                    n: num(preview.count),
                    size: formatBytes(preview.freedBytes, locale),
                  })}
            </div>
            {Object.entries(preview.byMailbox).map(([box, n]) => (
              <div key={box} className="flex gap-3 text-xs">
                <span className="min-w-0 flex-1 truncate">{folderName(locale, box) || "—"}</span>
                <span className="text-muted-foreground tabular-nums">
                  {t(countKey("retention.mailboxRow", n), { n: num(n), size: formatBytes(preview.bytesByMailbox[box] ?? 0, locale) })}
                </span>
              </div>
            ))}
            {preview.sample.length > 0 && (
              <div className="space-y-0.5">
                <div className="text-xs font-semibold text-muted-foreground">{t("retention.sampleTitle")}</div>
                {preview.sample.map((s, i) => (
                  <div key={i} className="flex gap-3 text-xs">
                    <span className="w-40 shrink-0 truncate">{s.sender}</span>
                    <span className="min-w-0 flex-1 truncate">{s.subject || "—"}</span>
                    <span className="shrink-0 text-muted-foreground">{longDate(s.sentAt, locale)}</span>
                  </div>
                ))}
              </div>
            )}
          </div>
        )}

        {exportNote &&
          (exportNote.partial ? (
            <WarningBox>
              <span data-testid="export-note">{exportNote.text}</span>
            </WarningBox>
          ) : (
            <p className="text-sm text-success" role="status" data-testid="export-note">
              {exportNote.text}
            </p>
          ))}

        <label className="flex items-start gap-2 text-sm">
          <input
            type="checkbox"
            className="mt-0.5 size-4 accent-[var(--primary)]"
            checked={applyNow}
            onChange={(e) => setApplyNow(e.target.checked)}
          />
          <span>
            <span className="block font-medium">{t("retention.applyNow")}</span>
            <span className="block text-muted-foreground">
              {applyNow ? t("retention.applyNowOn", { grace: num(grace) }) : t("retention.applyNowOff")}
            </span>
          </span>
        </label>
        <WarningBox>{t("retention.onlyCopy")}</WarningBox>
        {saveError && <ErrorBox>{saveError}</ErrorBox>}
      </div>

      <ConfirmDialog
        open={confirming && preview !== null}
        title={applyNow ? t("retention.saveConfirmTitle") : t("retention.saveConfirmLaterTitle")}
        emphasized
        message={
          preview
            ? t(applyNow ? "retention.saveConfirmBody" : "retention.saveConfirmLaterBody", {
                n: num(preview.count),
                size: formatBytes(preview.freedBytes, locale),
                grace: num(grace),
              })
            : ""
        }
        confirmLabel={t("retention.save")}
        busy={busy}
        onCancel={() => setConfirming(false)}
        onConfirm={() => void save()}
      />
    </Dialog>
  );
}
