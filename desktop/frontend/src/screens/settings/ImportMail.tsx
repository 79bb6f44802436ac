// Importing mail from local files (an mbox file, a Takeout export, a Maildir or a folder
// of .eml files) into the archive, and what the import did.
import { FileInput } from "lucide-react";
import { useId, useState } from "react";
import { Button, ErrorBox, Field, Input, cn } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { useLocale, useT } from "../../i18n";
import { api, type ImportReport } from "../../lib/api";
import { formatNumber } from "../../lib/format";
import { droppedPath } from "../../lib/transfer";
import { useMail } from "../../stores/mail";
import { SectionHead } from "./controls";

export function ImportMailSection() {
  const t = useT();
  const locale = useLocale();
  const id = useId();
  const [path, setPath] = useState("");
  const { busy, error, run: act } = useAction();
  const [report, setReport] = useState<ImportReport | null>(null);
  const [over, setOver] = useState(false);
  const refresh = useMail((s) => s.loadAccounts);

  async function run(source = path.trim()) {
    setReport(null);
    await act(async () => {
      setReport(await api().call("/importMail", { Path: source }));
      void refresh();
    });
  }

  return (
    <div
      className={cn("space-y-3 rounded-md", over && "outline-2 outline-dashed outline-ring")}
      data-testid="import-mail"
      onDragOver={(e) => {
        if (busy || !e.dataTransfer.types.includes("text/uri-list")) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const dropped = droppedPath(e.dataTransfer.getData("text/uri-list"));
        if (!dropped || busy) return;
        e.preventDefault();
        setPath(dropped);
        void run(dropped);
      }}
    >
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
      <p className="text-xs text-muted-foreground">{t("import.drop")}</p>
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
