// The middle column: the selected folder's messages or the search results,
// with keyboard moves, deletion and the right-click menu.
import { Ban, ChevronRight, Download, Inbox, Paperclip, Search, SearchX, Trash2, Upload, X } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Avatar } from "../../components/Avatar";
import { EmptyState, Spinner, cn } from "../../components/ui";
import { countWord, folderName, useLocale, useT, type Language, type TFunction } from "../../i18n";
import { api, errorText, type ConversationRecord, type MailSelection, type MessageRecord } from "../../lib/api";
import { menuPlacement, selectionAfterRemoval, sortFolders, stepSelection } from "../../lib/archive";
import { blockSenderRule } from "../../lib/settings";
import { useSettings } from "../../stores/settings";
import { displayName, formatNumber, initials, senderDomain, shortDate } from "../../lib/format";
import { FOLDER_PAGE, SEARCH_COUNT_CAP, useMail, type ListMode } from "../../stores/mail";
import { toast } from "../../stores/toast";
import { ExportMenu, RestoreDialog } from "./ExportMenu";
import { isTextTarget, overlayOpen } from "./keys";

/** The messages the list shows right now. */
export function useVisibleMessages(): MessageRecord[] {
  const searchActive = useMail((s) => s.searchActive);
  const messages = useMail((s) => s.messages);
  const results = useMail((s) => s.searchResults);
  return searchActive ? results : messages;
}

/** Deletes the selected message (or `id`), selects its neighbour and offers to undo. */
export async function deleteSelected(list: MessageRecord[], t: TFunction, id = useMail.getState().selectedMessageUuid): Promise<void> {
  const mail = useMail.getState();
  if (!id) return;
  const next = mail.selectedMessageUuid === id ? selectionAfterRemoval(list, id) : mail.selectedMessageUuid;
  if (await mail.deleteMessage(id)) {
    useMail.getState().selectMessage(next);
    toast(t("toast.movedToBin"), "success", {
      actions: [
        {
          label: t("toast.undo"),
          run: async () => {
            if (await useMail.getState().undoDelete(id)) useMail.getState().selectMessage(id);
          },
        },
      ],
    });
  }
}

/** Every row has this height, so that a row's place follows from its number alone. */
export const ROW_HEIGHT = 81;
/** Rows drawn above and below the visible ones. */
const OVERSCAN = 8;

/** The rows to draw for a scroll position: [first, end). */
export function visibleRows(scrollTop: number, height: number, total: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(total, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  return [first, Math.max(first, end)];
}

/** The names a row shows: the sender, or a conversation's senders newest first. */
export function rowSenders(m: MessageRecord): string {
  const senders = (m as Partial<ConversationRecord>).senders;
  if (!senders || senders.length < 2) return displayName(m.sender);
  return senders.map((s) => displayName(s)).join(", ");
}

/** The number of messages of a conversation's row (0: a single message). */
export function rowCount(m: MessageRecord): number {
  const n = (m as Partial<ConversationRecord>).count ?? 0;
  return n > 1 ? n : 0;
}

/** "Conversations" / "Single messages": how the folder is listed. */
export function ListModeSwitch({ mode, t, onChange }: { mode: ListMode; t: TFunction; onChange: (mode: ListMode) => void }) {
  const option = (value: ListMode, label: string) => (
    <button
      type="button"
      aria-pressed={mode === value}
      data-testid={`list-mode-${value}`}
      onClick={() => onChange(value)}
      className={cn(
        "rounded px-2 py-0.5 text-xs focus-visible:outline-2 focus-visible:outline-ring",
        mode === value ? "bg-primary/15 font-medium text-foreground" : "text-muted-foreground hover:bg-muted",
      )}
    >
      {label}
    </button>
  );
  return (
    <div role="group" aria-label={t("list.mode")} className="flex shrink-0 items-center gap-0.5">
      {option("conversations", t("list.modeConversations"))}
      {option("messages", t("list.modeMessages"))}
    </div>
  );
}

export function MessageList() {
  const t = useT();
  const locale = useLocale();
  const list = useVisibleMessages();
  const searchActive = useMail((s) => s.searchActive);
  const total = useMail((s) => (s.searchActive ? s.searchTotal : s.messagesTotal));
  const start = useMail((s) => (s.searchActive ? s.searchStart : s.messagesStart));
  const scrollRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const searchQuery = useMail((s) => s.searchQuery);
  // The count a capped search stopped at, as the server gave it.
  const capped = useMail((s) => (s.searchActive && s.searchCapped ? SEARCH_COUNT_CAP : 0));
  const loading = useMail((s) => (s.searchActive ? s.searchLoading : s.messagesLoading));
  const selected = useMail((s) => s.selectedMessageUuid);
  const listMode = useMail((s) => s.listMode);
  const [menu, setMenu] = useState<{ x: number; y: number; message: MessageRecord } | null>(null);
  const [restoring, setRestoring] = useState<MailSelection | null>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const listNow = useRef(list);
  listNow.current = list;
  const openMenu = useCallback((x: number, y: number, message: MessageRecord) => setMenu({ x, y, message }), []);

  // j/k, arrows and Delete act on the list unless the user is typing.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || isTextTarget(e.target) || overlayOpen()) return;
      const mail = useMail.getState();
      const items = listNow.current;
      if (e.key === "j" || e.key === "ArrowDown" || e.key === "k" || e.key === "ArrowUp") {
        const next = stepSelection(items, mail.selectedMessageUuid, e.key === "j" || e.key === "ArrowDown" ? 1 : -1);
        if (next !== null) {
          e.preventDefault();
          mail.selectMessage(next);
        }
      } else if ((e.key === "Delete" || e.key === "Backspace") && mail.selectedMessageUuid) {
        e.preventDefault();
        void deleteSelected(items, t);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [t]);

  // The selected row stays in view; a reload that keeps it does not scroll.
  useLayoutEffect(() => {
    if (!selected) return;
    const i = list.findIndex((m) => m.uuid === selected);
    const box = scrollRef.current;
    if (i < 0 || !box) return;
    const top = (start + i) * ROW_HEIGHT;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + ROW_HEIGHT > box.scrollTop + box.clientHeight) box.scrollTop = top + ROW_HEIGHT - box.clientHeight;
    // Only a new selection scrolls, not a new window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected]);

  // New rows above the selected one (new mail in a reload) move it down a row each: the
  // list scrolls with it, so that it keeps its place on screen.
  const selIndex = selected ? list.findIndex((m) => m.uuid === selected) : -1;
  const anchor = useRef<{ uuid: string | null; at: number }>({ uuid: null, at: -1 });
  useLayoutEffect(() => {
    const at = selIndex >= 0 ? start + selIndex : -1;
    const prev = anchor.current;
    const box = scrollRef.current;
    if (box && at >= 0 && prev.uuid === selected && prev.at >= 0 && prev.at !== at) box.scrollTop += (at - prev.at) * ROW_HEIGHT;
    if (at >= 0 || prev.uuid !== selected) anchor.current = { uuid: selected, at };
  }, [selected, selIndex, start]);

  // A new folder or search starts at the top.
  const listKey = useMail((s) => (s.searchActive ? `q:${s.searchQuery}` : `f:${s.listMode}:${s.selectedAccountUuid}:${s.selectedFolderUuid}`));
  useLayoutEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
    setView((v) => ({ ...v, top: 0 }));
  }, [listKey]);

  // Follow the scroll position and the box's height.
  useEffect(() => {
    const box = scrollRef.current;
    if (!box) return;
    const update = () => setView({ top: box.scrollTop, height: box.clientHeight || 800 });
    update();
    box.addEventListener("scroll", update, { passive: true });
    const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    resize?.observe(box);
    return () => {
      box.removeEventListener("scroll", update);
      resize?.disconnect();
    };
  }, []);

  const [first, end] = visibleRows(view.top, view.height, total);
  // Rows on screen outside the loaded window: load the window around them, once the
  // scrolling pauses (a drag of the scroll bar passes many windows).
  const missing = !loading && total > 0 && (first < start || end > start + list.length);
  useEffect(() => {
    if (!missing) return;
    const timer = setTimeout(() => void useMail.getState().loadAround(first), 60);
    return () => clearTimeout(timer);
  }, [missing, first]);

  let heading: string;
  if (searchActive) {
    if (loading) heading = t("list.searching");
    else if (capped) heading = t("list.resultsMore", { n: formatNumber(capped, locale), q: searchQuery });
    else heading = total === 1 ? t("list.resultsOne", { q: searchQuery }) : t("list.results", { n: countWord(locale, total, formatNumber(total, locale)), q: searchQuery });
  } else if (listMode === "conversations") {
    heading = total === 1 ? t("list.conversationsOne") : t("list.conversations", { n: countWord(locale, total, formatNumber(total, locale)) });
  } else {
    heading = total === 1 ? t("list.messagesOne") : t("list.messages", { n: countWord(locale, total, formatNumber(total, locale)) });
  }

  let body;
  if (loading) {
    body = (
      <div className="flex h-full items-center justify-center" role="status">
        <Spinner className="size-6 text-muted-foreground" />
      </div>
    );
  } else if (total === 0 && list.length === 0) {
    body = searchActive ? (
      <EmptyState icon={<SearchX className="size-6" />} title={t("list.noMatchesTitle")} description={t("list.noMatchesBody")} />
    ) : (
      <EmptyState icon={<Inbox className="size-6" />} title={t("list.noMessagesTitle")} description={t("list.noMessagesBody")} />
    );
  } else {
    const rows = [];
    for (let i = first; i < end; i++) {
      const m = list[i - start];
      const top = i * ROW_HEIGHT;
      if (!m) {
        rows.push(<li key={`row-${i}`} aria-hidden className="absolute inset-x-0 animate-pulse border-b border-border bg-muted/30" style={{ top, height: ROW_HEIGHT }} />);
        continue;
      }
      rows.push(
        <MessageRow
          key={m.uuid}
          message={m}
          top={top}
          index={i}
          total={total}
          selected={m.uuid === selected}
          focusable={m.uuid === selected || (!selected && i === start)}
          locale={locale}
          attachmentLabel={t("viewer.hasAttachment")}
          countLabel={t("list.inConversation", { n: countWord(locale, rowCount(m)) })}
          onMenu={openMenu}
        />,
      );
    }
    body = (
      <ul ref={listRef} role="listbox" aria-label={t("list.label")} className="relative" style={{ height: total * ROW_HEIGHT }}>
        {rows}
      </ul>
    );
  }

  return (
    <section className="flex w-full min-w-0 flex-col border-r border-border" data-region="message-list" aria-label={t("list.label")}>
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm">
        {searchActive && <Search className="size-4 shrink-0 text-muted-foreground" aria-hidden />}
        <span className="min-w-0 flex-1 truncate font-medium" data-testid="list-heading" aria-live="polite">
          {heading}
        </span>
        {!searchActive && <ListModeSwitch mode={listMode} t={t} onChange={(mode) => void useMail.getState().setListMode(mode)} />}
        {total > 0 && <ExportMenu />}
        {searchActive && (
          <button
            type="button"
            aria-label={t("list.clearSearch")}
            title={t("list.clearSearch")}
            onClick={() => useMail.getState().clearSearch()}
            className="flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
          >
            <X className="size-4" />
          </button>
        )}
      </div>
      {!searchActive && listMode === "messages" && total > FOLDER_PAGE && <JumpToDate />}
      <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto" data-testid="message-scroll">
        {body}
      </div>
      {menu && <MessageMenu {...menu} onClose={() => setMenu(null)} onRestore={(uuid) => setRestoring({ uuids: [uuid] })} />}
      {restoring && <RestoreDialog selection={restoring} onClose={() => setRestoring(null)} />}
    </section>
  );
}

/** One row; rows re-render only when their message or selection changes. */
const MessageRow = memo(function MessageRow({
  message: m,
  top,
  index,
  total,
  selected: isSel,
  focusable,
  locale,
  attachmentLabel,
  countLabel,
  onMenu,
}: {
  message: MessageRecord;
  top: number;
  index: number;
  total: number;
  selected: boolean;
  focusable: boolean;
  locale: Language;
  attachmentLabel: string;
  countLabel: string;
  onMenu: (x: number, y: number, m: MessageRecord) => void;
}) {
  const name = displayName(m.sender);
  const count = rowCount(m);
  return (
    <li
      role="option"
      aria-selected={isSel}
      tabIndex={focusable ? 0 : -1}
      data-uuid={m.uuid}
      aria-posinset={index + 1}
      aria-setsize={total}
      style={{ top, height: ROW_HEIGHT }}
      onClick={() => useMail.getState().selectMessage(m.uuid)}
      onFocus={() => {
        if (!isSel) useMail.getState().selectMessage(m.uuid);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        useMail.getState().selectMessage(m.uuid);
        onMenu(e.clientX, e.clientY, m);
      }}
      onKeyDown={(e) => {
        if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
          e.preventDefault();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          onMenu(r.left + 24, r.top + r.height / 2, m);
        }
      }}
      className={cn(
        "absolute inset-x-0 flex cursor-default gap-3 overflow-hidden border-b border-border px-4 py-3 outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
        isSel ? "bg-primary/10" : "hover:bg-muted/60",
      )}
    >
      <Avatar seed={m.sender} initials={initials(name)} domain={senderDomain(m.sender)} />
      <div className="min-w-0 flex-1">
        <div className="flex items-baseline gap-2">
          <span className={cn("min-w-0 flex-1 truncate text-sm", isSel ? "font-semibold" : "font-medium")}>{count > 0 ? rowSenders(m) : name}</span>
          {count > 0 && (
            <span className="shrink-0 rounded-full bg-muted px-1.5 text-xs text-muted-foreground" title={countLabel} aria-label={countLabel} data-testid="conversation-count">
              {count}
            </span>
          )}
          <span className="shrink-0 text-xs text-muted-foreground">{m.sentAt > 0 ? shortDate(m.sentAt, locale) : ""}</span>
        </div>
        <div className="flex items-center gap-1 text-sm">
          <span className="min-w-0 flex-1 truncate">{m.subject}</span>
          {m.hasAttachment && <Paperclip className="size-3.5 shrink-0 text-muted-foreground" aria-label={attachmentLabel} />}
        </div>
        <div className="truncate text-xs text-muted-foreground">{m.snippet}</div>
      </div>
    </li>
  );
});

/** Jumps the folder's list to the first message sent on or before a day. */
function JumpToDate() {
  const t = useT();
  return (
    <label className="flex shrink-0 items-center gap-2 border-b border-border px-4 py-1.5 text-xs text-muted-foreground">
      <span>{t("list.jumpToDate")}</span>
      <input
        type="date"
        data-testid="jump-to-date"
        className="rounded border border-border bg-background px-1 py-0.5 text-foreground"
        onChange={async (e) => {
          const day = e.currentTarget.valueAsNumber;
          if (Number.isNaN(day)) return;
          const mail = useMail.getState();
          const folder = mail.selectedFolderUuid;
          if (folder === null) return;
          // The end of that day (UTC): messages of the day itself come first.
          const account = mail.selectedAccountUuid;
          const at = Math.floor((day + 86_400_000) / 1000);
          const reply = await api().call("/messageOffset", { FolderUuid: folder, At: at, ...(account ? { AccountUuid: account } : {}) });
          const offset = reply?.offset ?? 0;
          const box = document.querySelector<HTMLElement>('[data-testid="message-scroll"]');
          if (box) box.scrollTop = offset * ROW_HEIGHT;
          await useMail.getState().loadAround(offset);
        }}
      />
    </label>
  );
}

function MessageMenu({
  x,
  y,
  message,
  onClose,
  onRestore,
}: {
  x: number;
  y: number;
  message: MessageRecord;
  onClose: () => void;
  onRestore: (uuid: string) => void;
}) {
  const t = useT();
  const locale = useLocale();
  const box = useRef<HTMLDivElement>(null);
  const [subOpen, setSubOpen] = useState(false);
  const folders = useMail((s) => s.foldersByAccount[message.accountUuid]);
  const current = useMail((s) => s.selectedFolderUuid);
  const targets = sortFolders((folders ?? []).filter((f) => f.uuid !== current && f.uuid !== message.folderUuid));
  const place = menuPlacement(x, y, window.innerWidth, window.innerHeight);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) closeRef.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        closeRef.current();
      }
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey, true);
    };
  }, []);

  const move = async (folder: string) => {
    onClose();
    const list = useMail.getState().searchActive ? useMail.getState().searchResults : useMail.getState().messages;
    const next = selectionAfterRemoval(list, message.uuid);
    if ((await useMail.getState().moveMessage(message.uuid, folder)) && useMail.getState().selectedMessageUuid === null) {
      useMail.getState().selectMessage(next);
    }
  };

  const itemClass =
    "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-muted focus:bg-muted focus:outline-none";

  return (
    <div
      ref={box}
      role="menu"
      aria-label={t("list.menu")}
      className="fixed z-[60] w-56 animate-dialog-in rounded-lg border border-border bg-card p-1 text-card-foreground shadow-xl"
      style={{ left: place.left, top: place.top }}
      onKeyDown={(e) => {
        const items = Array.from(box.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
        const i = items.indexOf(document.activeElement as HTMLElement);
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const j = (i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length;
          items[j]?.focus();
        }
      }}
    >
      <div className="relative" onMouseEnter={() => setSubOpen(true)} onMouseLeave={() => setSubOpen(false)}>
        <button
          type="button"
          role="menuitem"
          aria-haspopup="menu"
          aria-expanded={subOpen}
          className={itemClass}
          onClick={() => setSubOpen(true)}
          onFocus={() => setSubOpen(true)}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight" || e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              setSubOpen(true);
              setTimeout(() => box.current?.querySelector<HTMLElement>('[data-sub] [role="menuitem"]')?.focus(), 0);
            }
          }}
        >
          <span className="flex-1">{t("list.moveTo")}</span>
          <ChevronRight className="size-4 text-muted-foreground" aria-hidden />
        </button>
        {subOpen && (
          <div
            role="menu"
            data-sub
            aria-label={t("list.moveTo")}
            className={cn(
              "absolute top-0 w-56 rounded-lg border border-border bg-card p-1 shadow-xl",
              place.subRight ? "left-full ml-1" : "right-full mr-1",
            )}
            onKeyDown={(e) => {
              if (e.key === "ArrowLeft") {
                e.preventDefault();
                e.stopPropagation();
                box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
              }
            }}
          >
            {targets.length === 0 ? (
              <div className="px-2 py-1.5 text-sm text-muted-foreground">{t("list.moveNoFolders")}</div>
            ) : (
              targets.map((f) => (
                <button key={f.uuid} type="button" role="menuitem" className={itemClass} onClick={() => void move(f.uuid)}>
                  {folderName(locale, f.name)}
                </button>
              ))
            )}
          </div>
        )}
      </div>
      <button
        type="button"
        role="menuitem"
        className={itemClass}
        onClick={() => {
          onClose();
          useSettings
            .getState()
            .openRuleEditor(blockSenderRule(crypto.randomUUID(), message.sender, (sender) => t("retention.blockName", { sender })));
        }}
      >
        <Ban className="size-4" aria-hidden />
        {t("retention.blockShort")}
      </button>
      <button
        type="button"
        role="menuitem"
        className={itemClass}
        onClick={() => {
          onClose();
          void api()
            .call("/exportMail", { Uuids: [message.uuid], ...(message.subject ? { Name: message.subject } : {}) })
            .then((r) => toast(t("export.done", { n: r.count, path: r.path }), "success"))
            .catch((err: unknown) => toast(errorText(err, t("common.somethingWrong")), "error"));
        }}
      >
        <Download className="size-4" aria-hidden />
        {t("export.mbox")}
      </button>
      <button
        type="button"
        role="menuitem"
        className={itemClass}
        onClick={() => {
          onClose();
          onRestore(message.uuid);
        }}
      >
        <Upload className="size-4" aria-hidden />
        {t("export.restore")}
      </button>
      <button
        type="button"
        role="menuitem"
        className={cn(itemClass, "text-destructive")}
        onClick={() => {
          onClose();
          void deleteSelected(visibleMessagesNow(), t, message.uuid);
        }}
      >
        <Trash2 className="size-4" aria-hidden />
        {t("list.delete")}
      </button>
    </div>
  );
}

/** The list as the store holds it now, for handlers outside React's render. */
export function visibleMessagesNow(): MessageRecord[] {
  const s = useMail.getState();
  return s.searchActive ? s.searchResults : s.messages;
}
