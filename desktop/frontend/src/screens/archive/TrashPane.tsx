// The recycle bin: deleted emails and files, restore and delete forever.
import { File as FileIcon, Mail, RotateCcw, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, ConfirmDialog, EmptyState, ErrorBox, Spinner } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { countKey, countWord, folderPathName, useLocale, useT } from "../../i18n";
import { api, errorText, type FileRecord, type MessageRecord } from "../../lib/api";
import { binUsage, binWhen } from "../../lib/archive";
import { displayName, formatBytes, formatNumber } from "../../lib/format";
import { useFiles } from "../../stores/files";
import { useMail } from "../../stores/mail";
import { useStatus } from "../../stores/status";
import { useArchiveChange } from "./events";

/** The program lists at most this many deleted emails. */
export const BIN_MESSAGES_SHOWN = 200;

type Item = { kind: "message"; record: MessageRecord } | { kind: "file"; record: FileRecord };

function itemName(item: Item): string {
  if (item.kind === "file") return item.record.name;
  return item.record.subject || displayName(item.record.sender);
}

export function TrashPane() {
  const t = useT();
  const locale = useLocale();
  const [messages, setMessages] = useState<MessageRecord[]>([]);
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [messagesTotal, setMessagesTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const { busy, error, setError, run } = useAction();
  const [ask, setAsk] = useState<{ what: "restore" | "purge"; item: Item } | null>(null);
  const [askEmpty, setAskEmpty] = useState(false);
  const seq = useRef(0);

  const load = useCallback(
    async (spinner: boolean) => {
      const n = ++seq.current;
      if (spinner) setLoading(true);
      try {
        const bin = await api().call("/trash", {});
        if (n !== seq.current) return;
        setMessages(bin.messages);
        setFiles(bin.files);
        setMessagesTotal(bin.messagesTotal);
      } catch (err) {
        if (n === seq.current) setError(errorText(err, t("common.somethingWrong")));
      } finally {
        if (n === seq.current) setLoading(false);
      }
    },
    [t, setError],
  );

  useEffect(() => {
    void load(true);
  }, [load]);
  useArchiveChange(() => void load(false));

  const rootName = t("files.root");
  const pathOf = (item: Item) => {
    if (!item.record.folderPath) return rootName;
    const path = String(item.record.folderPath);
    return item.kind === "message" ? folderPathName(locale, path) : path;
  };

  const confirm = async () => {
    if (!ask) return;
    const { what, item } = ask;
    const ok = await run(async () => {
      if (what === "restore") {
        if (item.kind === "message") await api().call("/restoreMessage", { Uuid: item.record.uuid });
        else await api().call("/restoreFile", { Uuid: item.record.uuid });
      } else if (item.kind === "message") await api().call("/purgeMessage", { Uuid: item.record.uuid });
      else await api().call("/purgeFile", { Uuid: item.record.uuid });
      setAsk(null);
      await load(false);
      if (what === "restore") {
        if (item.kind === "message") {
          await useMail.getState().loadAccounts();
          await useMail.getState().reloadMessages();
        } else await useFiles.getState().load();
      } else {
        void useStatus.getState().refresh();
      }
    });
    if (!ok) setAsk(null);
  };

  const usage = binUsage(messages, files);
  const empty = messages.length === 0 && files.length === 0;
  // Every binned item, also the messages beyond those listed.
  const allCount = Math.max(messagesTotal, messages.length) + files.length;

  const emptyBin = async () => {
    const ok = await run(async () => {
      await api().call("/emptyBin", { Confirm: true });
      setAskEmpty(false);
      await load(false);
      void useStatus.getState().refresh();
    });
    if (!ok) setAskEmpty(false);
  };

  const row = (item: Item) => {
    const name = itemName(item);
    const sub =
      item.kind === "message"
        ? [displayName(item.record.sender), item.record.folderPath ? pathOf(item) : ""].filter(Boolean).join(" · ")
        : `${formatBytes(item.record.size, locale)} · ${pathOf(item)}`;
    const when = binWhen(t, locale, item.record.deletedAt, item.kind === "message" ? item.record.eraseAt : 0);
    return (
      <li
        key={item.kind + item.record.uuid}
        className="group flex items-center gap-3 px-6 py-2.5 hover:bg-muted/50"
        onContextMenu={(e) => {
          e.preventDefault();
          setAsk({ what: "purge", item });
        }}
        data-testid={`bin-${item.kind}`}
      >
        <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-muted text-muted-foreground">
          {item.kind === "message" ? <Mail className="size-4" aria-hidden /> : <FileIcon className="size-4" aria-hidden />}
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium">{name}</div>
          <div className="truncate text-xs text-muted-foreground">{sub}</div>
          {when && (
            <div className="truncate text-xs text-muted-foreground" data-testid="bin-when">
              {when}
            </div>
          )}
        </div>
        <Button size="sm" variant="outline" onClick={() => setAsk({ what: "restore", item })} aria-label={`${t("trash.restore")}: ${name}`}>
          <RotateCcw className="size-3.5" aria-hidden />
          {t("trash.restore")}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          title={t("trash.deleteForever")}
          aria-label={`${t("trash.deleteForever")}: ${name}`}
          className="text-destructive! hover:bg-destructive/10"
          onClick={() => setAsk({ what: "purge", item })}
        >
          <Trash2 className="size-4" aria-hidden />
        </Button>
      </li>
    );
  };

  return (
    <section className="flex min-w-0 flex-1 flex-col" data-testid="pane-trash" aria-label={t("trash.title")}>
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-6 text-sm">
        <Trash2 className="size-4 text-muted-foreground" aria-hidden />
        <h1 className="font-semibold">{t("trash.title")}</h1>
        {!loading && !empty && (
          <span className="text-muted-foreground" data-testid="bin-usage">
            {t(countKey("trash.usage", usage.count), {
              count: countWord(locale, usage.count, formatNumber(usage.count, locale)),
              size: formatBytes(usage.bytes, locale),
            })}
          </span>
        )}
        <div className="flex-1" />
        {!loading && !empty && (
          <Button size="sm" variant="outline" className="text-destructive!" onClick={() => setAskEmpty(true)}>
            <Trash2 className="size-3.5" aria-hidden />
            {t("trash.emptyBin")}
          </Button>
        )}
      </div>
      {error && (
        <div className="flex items-start gap-2 px-6 pt-3">
          <div className="min-w-0 flex-1">
            <ErrorBox>{error}</ErrorBox>
          </div>
          <Button size="sm" variant="ghost" onClick={() => setError("")}>
            <X className="size-3.5" aria-hidden />
            {t("common.dismiss")}
          </Button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto" data-region="trash-list">
        {loading ? (
          <div className="flex h-full items-center justify-center" role="status">
            <Spinner className="size-6 text-muted-foreground" />
          </div>
        ) : empty ? (
          <EmptyState icon={<Trash2 className="size-6" />} title={t("trash.title")} description={t("trash.empty")} />
        ) : (
          <div className="space-y-4 py-4">
            {messages.length > 0 && (
              <div>
                <h2 className="px-6 pb-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t("trash.emails")}</h2>
                {messagesTotal > messages.length && (
                  <p className="px-6 pb-2 text-xs text-muted-foreground" data-testid="bin-more">
                    {t("trash.more", { n: countWord(locale, BIN_MESSAGES_SHOWN, formatNumber(BIN_MESSAGES_SHOWN, locale)) })}
                  </p>
                )}
                <ul>{messages.map((m) => row({ kind: "message", record: m }))}</ul>
              </div>
            )}
            {files.length > 0 && (
              <div>
                <h2 className="px-6 pb-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t("trash.files")}</h2>
                <ul>{files.map((f) => row({ kind: "file", record: f }))}</ul>
              </div>
            )}
          </div>
        )}
      </div>
      <ConfirmDialog
        open={ask?.what === "restore"}
        title={t("trash.restoreTitle")}
        message={ask ? t("trash.restoreBody", { name: itemName(ask.item), path: pathOf(ask.item) }) : ""}
        confirmLabel={t("trash.restore")}
        destructive={false}
        busy={busy}
        onConfirm={() => void confirm()}
        onCancel={() => setAsk(null)}
      />
      <ConfirmDialog
        open={ask?.what === "purge"}
        title={t("trash.purgeTitle")}
        message={ask ? t("trash.purgeBody", { name: itemName(ask.item) }) : ""}
        confirmLabel={t("trash.deleteForever")}
        emphasized
        busy={busy}
        onConfirm={() => void confirm()}
        onCancel={() => setAsk(null)}
      />
      <ConfirmDialog
        open={askEmpty}
        title={t("trash.emptyTitle")}
        message={t(countKey("trash.emptyBody", allCount), { n: countWord(locale, allCount, formatNumber(allCount, locale)) })}
        confirmLabel={t("trash.emptyBin")}
        emphasized
        busy={busy}
        onConfirm={() => void emptyBin()}
        onCancel={() => setAskEmpty(false)}
      />
    </section>
  );
}
