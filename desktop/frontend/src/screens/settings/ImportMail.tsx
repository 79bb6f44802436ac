// Importing mail from local files (an mbox file, a Takeout export, a Maildir or a folder
// of .eml files) into the archive, and what the import did.
import { FileInput } from "lucide-react";
import { useId, useState } from "react";
import { Button, ErrorBox, Field, Input } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { useLocale, useT } from "../../i18n";
import { api, type ImportReport } from "../../lib/api";
import { formatNumber } from "../../lib/format";
import { useMail } from "../../stores/mail";
import { SectionHead } from "./controls";

export function ImportMailSection() {
  const t = useT();
  const locale = useLocale();
  const id = useId();
  const [path, setPath] = useState("");
  const { busy, error, run: act } = useAction();
  const [report, setReport] = useState<ImportReport | null>(null);
  const refresh = useMail((s) => s.loadAccounts);

  async function run() {
    setReport(null);
    await act(async () => {
      setReport(await api().call("/importMail", { Path: path.trim() }));
      void refresh();
    });
  }

  return (
    <div className="space-y-3" data-testid="import-mail">
      <SectionHead title={t("import.title")} desc={t("import.desc")} />
      <Field label={t("import.path")} htmlFor={id}>
        <Input
          id={id}
          value={path}
          placeholder="/home/me/takeout/All mail.mbox"
          onChange={(e) => setPath(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && path.trim()) void run();
          }}
        />
      </Field>
      <Button onClick={() => void run()} busy={busy} disabled={!path.trim().startsWith("/")}>
        <FileInput className="size-4" aria-hidden />
        {t("import.start")}
      </Button>
      {error && <ErrorBox>{error}</ErrorBox>}
      {report && (
        <p className="text-sm text-muted-foreground" role="status">
          {t("import.done", {
            imported: formatNumber(report.imported, locale),
            duplicates: formatNumber(report.duplicates, locale),
            unreadable: formatNumber(report.unreadable, locale),
          })}
        </p>
      )}
    </div>
  );
}
