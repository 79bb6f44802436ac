// The message list's menu for the messages it shows (the folder, or the search) or the
// selected message: export as mbox or as .eml files, or restore to a mail account.
import { Download } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { Button, Dialog, ErrorBox, Field, Input, cn } from "../../components/ui";
import { useLocale, useT } from "../../i18n";
import { api, errorText, selectionFields, type MailSelection, type RestoreReport } from "../../lib/api";
import { formatNumber } from "../../lib/format";
import { useMail } from "../../stores/mail";
import { toast } from "../../stores/toast";

/** What the list shows: the search, or the folder of the account. */
function currentSelection(): MailSelection {
  const m = useMail.getState();
  if (m.searchActive) return { query: m.searchQuery };
  return { folderUuid: m.selectedFolderUuid ?? undefined, accountUuid: m.selectedAccountUuid ?? undefined };
}

export function ExportMenu() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [restoring, setRestoring] = useState<MailSelection | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);

  const account = useMail((s) => (s.searchActive ? null : s.selectedAccountUuid));

  /** Exports what the list shows, or (`scope`) the whole account or archive as a folder of mbox files, one per folder. */
  async function exportAs(format: "mbox" | "eml", scope?: "account" | "archive") {
    setOpen(false);
    const fields = scope === "account" && account ? { AccountUuid: account } : scope === "archive" ? {} : selectionFields(currentSelection());
    try {
      const r = await api().call("/exportMail", { ...fields, Format: format });
      toast(t("export.done", { n: r.count, path: r.path }), "success");
    } catch (err) {
      toast(errorText(err, t("common.somethingWrong")), "error");
    }
  }

  const itemClass = "flex w-full items-center rounded px-2 py-1.5 text-left text-sm hover:bg-muted focus-visible:bg-muted focus-visible:outline-none";
  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={t("export.menu")}
        title={t("export.menu")}
        data-testid="export-menu"
        onClick={() => setOpen((o) => !o)}
        className="flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
      >
        <Download className="size-4" />
      </button>
      {open && (
        <div role="menu" className={cn("absolute top-8 right-0 z-30 w-56 rounded-md border border-border bg-popover p-1 shadow-lg")}>
          <button type="button" role="menuitem" className={itemClass} onClick={() => void exportAs("mbox")}>
            {t("export.mbox")}
          </button>
          <button type="button" role="menuitem" className={itemClass} onClick={() => void exportAs("eml")}>
            {t("export.eml")}
          </button>
          {account && (
            <button type="button" role="menuitem" className={itemClass} onClick={() => void exportAs("mbox", "account")}>
              {t("export.accountMbox")}
            </button>
          )}
          <button type="button" role="menuitem" className={itemClass} onClick={() => void exportAs("mbox", "archive")}>
            {t("export.archiveMbox")}
          </button>
          <button
            type="button"
            role="menuitem"
            className={itemClass}
            onClick={() => {
              setOpen(false);
              setRestoring(currentSelection());
            }}
          >
            {t("export.restore")}
          </button>
        </div>
      )}
      {restoring && <RestoreDialog selection={restoring} onClose={() => setRestoring(null)} />}
    </div>
  );
}

export function RestoreDialog({ selection, onClose }: { selection: MailSelection; onClose: () => void }) {
  const t = useT();
  const locale = useLocale();
  const accountId = useId();
  const mailboxId = useId();
  const accounts = useMail((s) => s.accounts).filter((a) => a.connected);
  const [target, setTarget] = useState(accounts[0]?.uuid ?? "");
  const [mailbox, setMailbox] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [report, setReport] = useState<RestoreReport | null>(null);

  async function run() {
    setBusy(true);
    setError("");
    try {
      const m = mailbox.trim();
      setReport(
        await api().call("/restoreToIMAP", { ...selectionFields(selection), TargetAccountUuid: target, ...(m ? { Mailbox: m } : {}) }),
      );
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog
      open
      onClose={onClose}
      title={t("restore.title")}
      description={t("restore.desc")}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {report ? t("common.close") : t("common.cancel")}
          </Button>
          {!report && (
            <Button onClick={() => void run()} busy={busy} disabled={target === ""}>
              {t("restore.start")}
            </Button>
          )}
        </>
      }
    >
      <div className="space-y-3" data-testid="restore-dialog">
        {accounts.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("restore.noAccounts")}</p>
        ) : (
          <>
            <Field label={t("restore.account")} htmlFor={accountId}>
              <select
                id={accountId}
                value={target}
                onChange={(e) => setTarget(e.target.value)}
                className="h-9 w-full rounded-md border border-input bg-background px-2 text-sm"
              >
                {accounts.map((a) => (
                  <option key={a.uuid} value={a.uuid}>
                    {a.displayName || a.email}
                  </option>
                ))}
              </select>
            </Field>
            <Field label={t("restore.mailbox")} htmlFor={mailboxId}>
              <Input id={mailboxId} value={mailbox} onChange={(e) => setMailbox(e.target.value)} />
            </Field>
          </>
        )}
        {error && <ErrorBox>{error}</ErrorBox>}
        {report && (
          <p className="text-sm text-muted-foreground" role="status">
            {t("restore.done", {
              appended: formatNumber(report.appended, locale),
              present: formatNumber(report.present, locale),
              failed: formatNumber(report.failed, locale),
            })}
          </p>
        )}
      </div>
    </Dialog>
  );
}
