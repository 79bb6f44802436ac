// The mail browser's left column: search field, accounts with their folders,
// storage use and the sync line.
import { Archive, Check, ChevronDown, ChevronRight, CircleHelp, Folder, Inbox, Mail, RefreshCw, Search, Send, ShieldAlert, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Avatar } from "../../components/Avatar";
import { Button, ProgressBar, cn } from "../../components/ui";
import { folderName, useLocale, useT } from "../../i18n";
import type { Account } from "../../lib/api";
import { folderIcon, gapSummary, lastSynced, sortFolders, storageUse, syncLine } from "../../lib/archive";
import { displayName, formatBytes, formatNumber, initials } from "../../lib/format";
import { useMail } from "../../stores/mail";
import { useNav } from "../../stores/nav";
import { useStatus } from "../../stores/status";
import { GapNotice } from "./GapNotice";
import { isTextTarget } from "./keys";
import { TransferLine } from "./TransferLine";

export function MailSidebar() {
  const t = useT();
  return (
    <aside className="flex w-56 shrink-0 flex-col border-r border-border bg-sidebar xl:w-72" data-region="mail-sidebar">
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm font-semibold">
        <Mail className="size-4 text-muted-foreground" aria-hidden />
        <span className="truncate">{t("brand.product")}</span>
      </div>
      <SearchField />
      <nav aria-label={t("sidebar.accounts")} className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        <AccountTree />
      </nav>
      <div className="shrink-0 space-y-3 border-t border-border p-3">
        <StorageBlock />
        <SyncLine />
      </div>
    </aside>
  );
}

function SearchField() {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  const [text, setText] = useState("");
  const searchActive = useMail((s) => s.searchActive);
  const searchQuery = useMail((s) => s.searchQuery);

  // A folder chosen elsewhere ends the search; the field follows.
  useEffect(() => {
    if (!searchActive) setText("");
    else setText(searchQuery);
  }, [searchActive, searchQuery]);

  // "/" anywhere outside a text field puts the cursor here.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || isTextTarget(e.target)) return;
      if (document.querySelector('[role="dialog"]')) return;
      e.preventDefault();
      input.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  return (
    <form
      role="search"
      className="p-3"
      onSubmit={(e) => {
        e.preventDefault();
        const q = text.trim();
        if (q !== "") void useMail.getState().runSearch(q);
      }}
    >
      <div className="relative">
        <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
        <input
          ref={input}
          type="search"
          value={text}
          aria-label={t("sidebar.searchLabel")}
          placeholder={t("sidebar.searchPlaceholder")}
          onChange={(e) => {
            setText(e.target.value);
            if (e.target.value.trim() === "" && useMail.getState().searchActive) useMail.getState().clearSearch();
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              setText("");
              useMail.getState().clearSearch();
              input.current?.blur();
            }
          }}
          className={cn(
            "h-9 w-full rounded-md border border-input bg-background pr-8 pl-8 text-sm shadow-xs placeholder:text-muted-foreground/80",
            "focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/30 focus-visible:outline-none",
            "[&::-webkit-search-cancel-button]:hidden",
          )}
        />
        {text === "" && (
          <kbd
            aria-hidden
            className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 rounded border border-border bg-muted px-1.5 font-mono text-[10px] text-muted-foreground"
          >
            /
          </kbd>
        )}
      </div>
      <SearchHelp
        onPick={(op) => {
          const next = (text.trim() === "" ? "" : text.trimEnd() + " ") + op;
          setText(next);
          input.current?.focus();
        }}
      />
    </form>
  );
}

/** The operators of the search box, each with what it finds; picking one adds it to the search text. */
export const SEARCH_OPERATORS: { op: string; key: string }[] = [
  { op: "from:", key: "search.op.from" },
  { op: "to:", key: "search.op.to" },
  { op: "cc:", key: "search.op.cc" },
  { op: "subject:", key: "search.op.subject" },
  { op: "has:attachment", key: "search.op.hasAttachment" },
  { op: "filename:", key: "search.op.filename" },
  { op: "folder:", key: "search.op.folder" },
  { op: "account:", key: "search.op.account" },
  { op: "before:2024-12-31", key: "search.op.before" },
  { op: "after:2024-01", key: "search.op.after" },
  { op: "larger:5M", key: "search.op.larger" },
  { op: "smaller:100k", key: "search.op.smaller" },
  { op: "\"…\"", key: "search.op.phrase" },
  { op: "-", key: "search.op.exclude" },
];

function SearchHelp({ onPick }: { onPick: (op: string) => void }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div className="mt-1.5">
      <button
        type="button"
        aria-expanded={open}
        aria-controls="search-help"
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1 rounded text-xs text-muted-foreground hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/30 focus-visible:outline-none"
      >
        <CircleHelp className="size-3.5" aria-hidden />
        {t("search.help")}
      </button>
      {open && (
        <div id="search-help" role="region" aria-label={t("search.help")} className="mt-1.5 rounded-md border border-border bg-background p-2 text-xs shadow-xs">
          <p className="mb-1.5 text-muted-foreground">{t("search.helpIntro")}</p>
          <ul className="space-y-0.5">
            {SEARCH_OPERATORS.map(({ op, key }) => (
              <li key={op} className="flex items-baseline gap-1.5">
                <button
                  type="button"
                  aria-label={t("search.insert", { op })}
                  onClick={() => onPick(op === "\"…\"" ? "\"" : op)}
                  className="shrink-0 rounded bg-muted px-1 font-mono text-[11px] hover:bg-accent"
                >
                  {op}
                </button>
                <span className="text-muted-foreground">{t(key)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

const FOLDER_ICONS = { inbox: Inbox, sent: Send, archive: Archive, trash: Trash2, spam: ShieldAlert, folder: Folder };

function AccountTree() {
  const accounts = useMail((s) => s.accounts);
  return (
    <ul className="space-y-1">
      {accounts.map((a) => (
        <AccountNode key={a.uuid} account={a} />
      ))}
    </ul>
  );
}

function accountName(a: Account): string {
  return a.displayName || a.email || a.host;
}

function AccountNode({ account }: { account: Account }) {
  const t = useT();
  const locale = useLocale();
  const [open, setOpen] = useState(true);
  const folders = useMail((s) => s.foldersByAccount[account.uuid]);
  const totals = useMail((s) => s.folderCounts);
  const accountCounts = useMail((s) => s.accountFolderCounts[account.uuid]);
  const selected = useMail((s) => s.selectedFolderUuid);
  const selectedAccount = useMail((s) => s.selectedAccountUuid);
  const searchActive = useMail((s) => s.searchActive);
  const view = useNav((s) => s.view);
  const collator = useMemo(() => new Intl.Collator().compare, []);
  const sorted = useMemo(() => sortFolders(folders ?? [], collator), [folders, collator]);
  const name = accountName(account);
  const listId = `folders-${account.uuid}`;

  return (
    <li>
      <button
        type="button"
        aria-expanded={open}
        aria-controls={listId}
        title={t("sidebar.toggleAccount", { name })}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm font-medium hover:bg-muted focus-visible:outline-2 focus-visible:outline-ring"
      >
        {open ? <ChevronDown className="size-3.5 shrink-0 text-muted-foreground" aria-hidden /> : <ChevronRight className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />}
        <Avatar seed={account.displayName || account.host} initials={initials(account.displayName || displayName(account.email))} domain={account.host} size={22} />
        <span className="min-w-0 flex-1 truncate">{name}</span>
      </button>
      {open && (
        <ul id={listId} className="mt-0.5 space-y-0.5">
          {sorted.map((f) => {
            const Icon = FOLDER_ICONS[folderIcon(f.name)];
            // Per-account counts when the program gives them; older replies only have totals.
            const count = (accountCounts ? accountCounts[f.uuid] : totals[f.uuid]) ?? 0;
            const active =
              view === "mail" && !searchActive && selected === f.uuid && (selectedAccount === null || selectedAccount === account.uuid);
            return (
              <li key={f.uuid}>
                <button
                  type="button"
                  aria-current={active ? "true" : undefined}
                  onClick={() => void useMail.getState().selectFolder(f.uuid, false, account.uuid)}
                  className={cn(
                    "flex w-full items-center gap-2 rounded-md py-1.5 pr-2 pl-7 text-left text-sm focus-visible:outline-2 focus-visible:outline-ring",
                    active ? "bg-primary/10 font-medium text-primary" : "text-foreground hover:bg-muted",
                  )}
                  data-folder={f.name}
                >
                  <Icon className="size-4 shrink-0" aria-hidden />
                  <span className="min-w-0 flex-1 truncate">{folderName(locale, f.name)}</span>
                  {count > 0 && <span className="shrink-0 text-xs text-muted-foreground tabular-nums">{formatNumber(count, locale)}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </li>
  );
}

/** Storage used of the quota, as the server reported it. */
export function StorageBlock() {
  const t = useT();
  const locale = useLocale();
  const quota = useStatus((s) => s.status?.quota);
  const use = storageUse(quota);
  return (
    <div className="space-y-1.5" data-testid="storage">
      <div className="flex flex-wrap items-baseline justify-between gap-x-2 gap-y-0.5 text-xs">
        <span className="font-medium">{t("sidebar.storage")}</span>
        <span className="whitespace-nowrap text-muted-foreground tabular-nums">
          {t("sidebar.storageOf", {
            used: formatBytes(quota?.storedBytes ?? 0, locale),
            total: formatBytes(quota?.quotaBytes ?? 0, locale),
          })}
        </span>
      </div>
      <ProgressBar value={use.fraction} tone={use.tone} label={t("sidebar.storage")} />
    </div>
  );
}

function SyncLine() {
  const t = useT();
  const state = useMail((s) => s.syncState);
  const manual = useMail((s) => s.lastSyncedAt);
  const run = useStatus((s) => s.status?.sync?.lastRunAt);
  const failed = useStatus((s) => s.status?.sync?.verificationError);
  const lastError = useStatus((s) => s.status?.sync?.lastError);
  const errorKind = useStatus((s) => s.status?.sync?.lastErrorKind);
  const nextAttemptAt = useStatus((s) => s.status?.sync?.nextAttemptAt);
  const gaps = useStatus((s) => s.status?.sync?.gaps);
  const signInAccount = useStatus((s) => s.status?.sync?.signInNeeded?.[0]);
  useLocale();
  const failure = lastError ? { kind: errorKind ?? "error", nextAttemptAt } : undefined;
  const line = syncLine(state, lastSynced(manual, run), Date.now(), failure, failed);
  const label = "n" in line ? t(line.key, { n: line.n }) : t(line.key);
  const bad = state === "error" || line.key === "sidebar.verificationFailed";
  // A run that left messages out is no clean success: no check mark, and the notice.
  const complete = gapSummary(gaps).missing === 0;
  return (
    <div className="space-y-1.5">
      {/* A long line (Romanian's "Sincronizat chiar acum") puts the button below it
          instead of being cut. */}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <span
          className={cn(
            "flex min-w-0 items-center gap-1.5 text-xs",
            bad || (failure && failure.kind !== "paused") ? "text-destructive" : "text-muted-foreground",
          )}
          data-testid="sync-line"
          title={line.key === "sidebar.verificationFailed" ? failed : lastError || undefined}
        >
          {state === "idle" && complete && !bad && !failure && <Check className="size-3.5 shrink-0 text-success" aria-hidden />}
          {line.key === "sidebar.verificationFailed" && <ShieldAlert className="size-3.5 shrink-0" aria-hidden />}
          {line.key === "sidebar.signInAgain" ? (
            // Leads to the account's row, where the new sign-in starts.
            <button
              type="button"
              className="rounded-sm text-left underline underline-offset-2 hover:no-underline focus-visible:outline-2 focus-visible:outline-ring"
              onClick={() => useNav.getState().openSettings({ tab: "accounts", account: signInAccount })}
            >
              {label}
            </button>
          ) : (
            label
          )}
        </span>
        <Button size="sm" variant="outline" disabled={state === "syncing"} onClick={() => void useMail.getState().syncAll()}>
          <RefreshCw className={cn("size-3.5", state === "syncing" && "animate-spin-fast")} aria-hidden />
          {t("sidebar.syncNow")}
        </Button>
      </div>
      {line.key === "sidebar.verificationFailed" && (
        <p className="text-xs text-destructive" role="alert" data-testid="sync-verification">
          {t("sidebar.verificationExplained")}
        </p>
      )}
      <GapNotice gaps={gaps} />
      <TextIndexLine />
      <TransferLine />
    </div>
  );
}

/** While a background pass indexes archived mail for search: how far it is. */
function TextIndexLine() {
  const t = useT();
  const locale = useLocale();
  const index = useStatus((s) => s.status?.textIndex);
  if (!index?.active || index.total <= 0) return null;
  return (
    <span className="w-full text-xs text-muted-foreground" data-testid="text-index-line">
      {t("sidebar.indexing", { done: formatNumber(Math.min(index.indexed, index.total), locale), total: formatNumber(index.total, locale) })}
    </span>
  );
}
