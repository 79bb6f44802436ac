// The right column: the selected message, its body in a sandboxed frame or as
// plain text, its attachments, and opening or saving it as .eml.
import { FileDown, MailOpen, Paperclip, ShieldCheck, SquareArrowOutUpRight, Trash2, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { Avatar } from "../../components/Avatar";
import { Button, EmptyState, Spinner, cn } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { useLocale, useT } from "../../i18n";
import { api, errorText, type MessageBody, type MessageRecord } from "../../lib/api";
import { emlName, sandboxedDocument, type PageLook } from "../../lib/archive";
import { cleanName, displayName, formatBytes, initials, longDate, senderAddress, senderDomain, senderParts, shortName } from "../../lib/format";
import { savedToast } from "../../lib/saved";
import { useMail } from "../../stores/mail";
import { isDark, usePageLook, useTheme } from "../../stores/theme";
import { toast } from "../../stores/toast";
import { deleteSelected, useVisibleMessages, visibleMessagesNow } from "./MessageList";

export function ReadingPane() {
  const t = useT();
  const selected = useMail((s) => s.selectedMessageUuid);
  const list = useVisibleMessages();
  const message = list.find((m) => m.uuid === selected);
  // Another message of the conversation, opened from the pane; the list's selection stays.
  const [other, setOther] = useState<MessageRecord | null>(null);
  useEffect(() => setOther(null), [selected]);
  const shown = other ?? message;
  return (
    <section className="flex min-w-0 flex-1 flex-col" data-region="reading-pane" aria-label={t("viewer.htmlFrameTitle")}>
      {shown ? (
        <MessageView key={shown.uuid} message={shown} onOpen={(m) => setOther(m.uuid === message?.uuid ? null : m)} />
      ) : (
        <EmptyState icon={<MailOpen className="size-6" />} title={t("viewer.noneTitle")} description={t("viewer.noneBody")} />
      )}
    </section>
  );
}

type BodyState = { kind: "loading" } | { kind: "error"; text: string } | { kind: "ready"; body: MessageBody };

function MessageView({ message, onOpen }: { message: MessageRecord; onOpen: (m: MessageRecord) => void }) {
  const t = useT();
  const locale = useLocale();
  const [state, setState] = useState<BodyState>({ kind: "loading" });
  const [thread, setThread] = useState<MessageRecord[]>([]);

  useEffect(() => {
    let stale = false;
    api()
      .call("/conversation", { Uuid: message.uuid })
      .then((r) => {
        if (!stale) setThread(r.messages);
      })
      // Without its conversation the message is still shown alone.
      .catch(() => {
        if (!stale) setThread([]);
      });
    return () => {
      stale = true;
    };
  }, [message.uuid]);
  const [mode, setMode] = useState<"formatted" | "plain">("plain");
  const [attempt, setAttempt] = useState(0);
  const { running, run } = useAction({ onError: (text) => toast(text, "error") });
  const [note, setNote] = useState("");
  // In the dark theme a message's page is shown dark too, unless the user asks for light.
  const theme = useTheme((s) => s.theme);
  const themeDark = isDark(theme, window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false);
  const lightPages = usePageLook((s) => s.lightPages);
  const setLightPages = usePageLook((s) => s.setLightPages);
  const look: PageLook = themeDark && !lightPages ? "dark" : "light";

  useEffect(() => {
    let stale = false;
    setState({ kind: "loading" });
    api()
      .call("/messageBody", { Uuid: message.uuid })
      .then((body) => {
        if (stale) return;
        setState({ kind: "ready", body });
        setMode(body.html ? "formatted" : "plain");
      })
      .catch((err) => {
        if (!stale) setState({ kind: "error", text: errorText(err, t("common.somethingWrong")) });
      });
    return () => {
      stale = true;
    };
    // The body is fetched again only for another message or a retry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [message.uuid, attempt]);

  const act = useCallback(
    async (which: "open" | "save") => {
      setNote("");
      await run(async () => {
        if (which === "open") {
          await api().call("/openMessageEml", { Uuid: message.uuid });
          setNote(t("viewer.opened"));
        } else {
          savedToast(t, (await api().call("/saveMessageEml", { Uuid: message.uuid, Name: emlName(message.subject) })).path);
        }
      }, which);
    },
    [message.uuid, message.subject, t, run],
  );

  const name = displayName(message.sender);
  const body = state.kind === "ready" ? state.body : null;
  const date = body && body.date > 0 ? body.date : message.sentAt;

  return (
    <article className="flex min-h-0 flex-1 flex-col" data-testid="message-view">
      <header className="shrink-0 space-y-3 border-b border-border px-6 py-4">
        <h2 className="text-lg leading-snug font-semibold break-words">{message.subject}</h2>
        {thread.length > 1 && <Conversation list={thread} current={message.uuid} onOpen={onOpen} />}
        <div className="flex items-center gap-3">
          <Avatar seed={message.sender} initials={initials(name)} domain={senderDomain(message.sender)} size={40} />
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm">
              <span className="font-medium">{name}</span>
              {senderAddress(message.sender) && senderAddress(message.sender) !== name && (
                <span className="text-muted-foreground"> &lt;{senderAddress(message.sender)}&gt;</span>
              )}
            </div>
            {body && (body.to?.length ?? 0) > 0 && <Recipients label={t("viewer.to")} list={body.to ?? []} />}
            {body && (body.cc?.length ?? 0) > 0 && <Recipients label={t("viewer.cc")} list={body.cc ?? []} />}
            <div className="text-xs text-muted-foreground">{date > 0 ? longDate(date, locale) : ""}</div>
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          {body?.html && (
            <div role="radiogroup" aria-label={t("viewer.view")} className="inline-flex rounded-md border border-border p-0.5">
              {(["formatted", "plain"] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  role="radio"
                  aria-checked={mode === m}
                  onClick={() => setMode(m)}
                  className={cn(
                    "h-7 rounded px-2.5 text-xs font-medium focus-visible:outline-2 focus-visible:outline-ring",
                    mode === m ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:bg-muted",
                  )}
                >
                  {t(m === "formatted" ? "viewer.formatted" : "viewer.plain")}
                </button>
              ))}
            </div>
          )}
          <Button size="sm" variant="outline" disabled={running !== null} busy={running === "open"} onClick={() => void act("open")}>
            {running !== "open" && <SquareArrowOutUpRight className="size-3.5" aria-hidden />}
            {t("viewer.openInMailApp")}
          </Button>
          <Button size="sm" variant="outline" disabled={running !== null} busy={running === "save"} onClick={() => void act("save")}>
            {running !== "save" && <FileDown className="size-3.5" aria-hidden />}
            {t("viewer.saveEml")}
          </Button>
          <Button size="sm" variant="outline" className="text-destructive" disabled={running !== null} onClick={() => void deleteSelected(visibleMessagesNow(), t, message.uuid)}>
            <Trash2 className="size-3.5" aria-hidden />
            {t("viewer.delete")}
          </Button>
          {message.hasAttachment && (
            <span className="inline-flex items-center gap-1 text-xs text-muted-foreground">
              <Paperclip className="size-3.5" aria-hidden />
              {t("viewer.hasAttachment")}
            </span>
          )}
        </div>
        {note && (
          <p className="text-xs text-success" role="status">
            {note}
          </p>
        )}
      </header>
      <div className="flex min-h-0 flex-1 flex-col">
        {state.kind === "loading" && (
          <div className="flex flex-1 items-center justify-center gap-2 text-sm text-muted-foreground" role="status">
            <Spinner />
            {t("viewer.loading")}
          </div>
        )}
        {state.kind === "error" && (
          <EmptyState
            icon={<TriangleAlert className="size-6" />}
            title={t("viewer.errorTitle")}
            description={state.text}
            action={
              <Button size="sm" variant="outline" onClick={() => setAttempt((n) => n + 1)}>
                {t("viewer.retry")}
              </Button>
            }
          />
        )}
        {body && mode === "formatted" && body.html && (
          <div className="flex min-h-0 flex-1 flex-col">
            <div className="flex shrink-0 items-center gap-2 border-b border-border bg-muted/50 px-6 py-1.5 text-xs text-muted-foreground">
              <ShieldCheck className="size-3.5 shrink-0 text-success" aria-hidden />
              <span className="min-w-0 flex-1">{t("viewer.htmlNote")}</span>
              {themeDark && (
                <button
                  type="button"
                  aria-pressed={look === "dark"}
                  className="shrink-0 rounded px-1.5 py-0.5 font-medium text-primary hover:bg-muted focus-visible:outline-2 focus-visible:outline-ring"
                  onClick={() => setLightPages(look === "dark")}
                >
                  {t(look === "dark" ? "viewer.lightPage" : "viewer.darkPage")}
                </button>
              )}
              <span className="shrink-0 tabular-nums">{formatBytes(message.size, locale)}</span>
            </div>
            <iframe
              title={t("viewer.htmlFrameTitle")}
              sandbox=""
              referrerPolicy="no-referrer"
              srcDoc={sandboxedDocument(body.html, look)}
              className={cn("min-h-0 w-full flex-1 border-0", look === "dark" ? "bg-black" : "bg-white")}
              data-testid="html-frame"
            />
          </div>
        )}
        {body && (mode === "plain" || !body.html) && (
          <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
            {body.text.trim() === "" ? (
              <p className="text-sm text-muted-foreground italic">{t("viewer.emptyBody")}</p>
            ) : (
              <pre className="font-sans text-sm leading-relaxed break-words whitespace-pre-wrap" data-testid="plain-body">
                {body.text}
              </pre>
            )}
          </div>
        )}
        {body && body.attachments.length > 0 && <Attachments id={message.uuid} body={body} />}
      </div>
    </article>
  );
}

/** The name cut to fit, its real extension always in view. */
function AttachmentName({ name }: { name: string }) {
  const full = cleanName(name);
  return (
    <span className="max-w-[220px] truncate" title={full}>
      {shortName(full, 32)}
    </span>
  );
}

function Attachments({ id, body }: { id: string; body: MessageBody }) {
  const t = useT();
  const locale = useLocale();
  const { running: busy, run: act } = useAction({ onError: (text) => toast(text, "error") });
  const [held, setHeld] = useState<{ name: string; kind: string; path: string } | null>(null);
  const run = (key: string, fn: () => Promise<void>) => act(fn, key);
  return (
    <div className="shrink-0 border-t border-border px-6 py-3" data-testid="attachments">
      <div className="mb-2 text-xs font-medium text-muted-foreground">{t("viewer.attachments", { n: body.attachments.length })}</div>
      <div className="flex flex-wrap gap-2">
        {body.attachments.map((a) => (
          <div key={a.index} className="inline-flex">
            <Button
              size="sm"
              variant="outline"
              className="rounded-r-none"
              busy={busy === `open${a.index}`}
              onClick={() =>
                void run(`open${a.index}`, async () => {
                  const r = await api().call("/openAttachment", { Uuid: id, Index: a.index });
                  // A program or launcher is saved, never run: say what it really is.
                  setHeld(r.opened ? null : { name: cleanName(a.filename), kind: r.kind ?? "", path: r.path });
                })
              }
            >
              {busy !== `open${a.index}` && <Paperclip className="size-3.5" aria-hidden />}
              <AttachmentName name={a.filename} />
              <span className="text-muted-foreground">{formatBytes(a.size, locale)}</span>
            </Button>
            <Button
              size="sm"
              variant="outline"
              className="-ml-px rounded-l-none px-2"
              aria-label={t("viewer.saveAttachment", { name: cleanName(a.filename) })}
              title={t("viewer.saveAttachment", { name: cleanName(a.filename) })}
              busy={busy === `save${a.index}`}
              onClick={() => void run(`save${a.index}`, async () => savedToast(t, (await api().call("/saveAttachment", { Uuid: id, Index: a.index })).path))}
            >
              {busy !== `save${a.index}` && <FileDown className="size-3.5" aria-hidden />}
            </Button>
          </div>
        ))}
      </div>
      {held && (
        <p className="mt-2 text-xs text-warning" role="status" data-testid="attachment-held">
          {t("viewer.heldProgram", { name: held.name, kind: held.kind, path: held.path })}
        </p>
      )}
    </div>
  );
}

/** A recipient line: the first few names, the rest behind "and N more". */
function Recipients({ label, list }: { label: string; list: string[] }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const shown = open ? list : list.slice(0, RECIPIENTS_SHOWN);
  return (
    <div className="text-xs text-muted-foreground" data-testid={`recipients-${label}`}>
      <span className="font-medium">{label}</span>{" "}
      {shown.map((r, i) => {
        const { name, address } = senderParts(r);
        return (
          <span key={i} title={address || undefined}>
            {i > 0 ? ", " : ""}
            {name || address}
          </span>
        );
      })}
      {!open && list.length > RECIPIENTS_SHOWN && " "}
      {!open && list.length > RECIPIENTS_SHOWN && (
        <button type="button" className="underline hover:text-foreground" onClick={() => setOpen(true)}>
          {t("viewer.moreRecipients", { n: list.length - RECIPIENTS_SHOWN })}
        </button>
      )}
    </div>
  );
}

/** Recipients listed before the rest collapse. */
const RECIPIENTS_SHOWN = 3;


/** The messages of a conversation, oldest first: the one shown is open, the others collapsed to a line. */
function Conversation({ list, current, onOpen }: { list: MessageRecord[]; current: string; onOpen: (m: MessageRecord) => void }) {
  const t = useT();
  const locale = useLocale();
  return (
    <section aria-label={t("viewer.conversation", { n: list.length })} data-testid="conversation">
      <div className="mb-1 text-xs font-medium text-muted-foreground">{t("viewer.conversation", { n: list.length })}</div>
      <ol className="max-h-48 space-y-0.5 overflow-y-auto">
        {list.map((m) => {
          const open = m.uuid === current;
          return (
            <li key={m.uuid}>
              <button
                type="button"
                aria-expanded={open}
                aria-current={open ? "true" : undefined}
                title={open ? undefined : t("viewer.conversationExpand")}
                onClick={() => !open && onOpen(m)}
                className={cn(
                  "flex w-full items-baseline gap-2 rounded px-2 py-1 text-left text-xs",
                  open ? "bg-accent font-medium" : "hover:bg-muted",
                )}
              >
                <span className="w-32 shrink-0 truncate">{displayName(m.sender)}</span>
                <span className="min-w-0 flex-1 truncate text-muted-foreground">{m.snippet || m.subject}</span>
                <span className="shrink-0 text-muted-foreground">{m.sentAt > 0 ? longDate(m.sentAt, locale) : ""}</span>
              </button>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
