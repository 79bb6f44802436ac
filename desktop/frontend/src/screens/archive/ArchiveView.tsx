// The unlocked archive: progress banner, navigation rail and the chosen section.
import { CircleCheck, FolderOpen, Lock, Mail, Settings, Trash2 } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Spinner, Toasts, cn } from "../../components/ui";
import { folderName, useLocale, useT } from "../../i18n";
import { revisionStep, syncBanner, syncDoneText, syncProgressText } from "../../lib/logic";
import { useNav, type View } from "../../stores/nav";
import { useStatus } from "../../stores/status";
import { useFiles } from "../../stores/files";
import { lockNow, useLockPrefs, watchIdle } from "../../stores/lock";
import { useMail } from "../../stores/mail";
import { RuleEditor } from "../settings/RuleEditor";
import { emitArchiveChange, useArchiveChange } from "./events";
import { FilesPane, MailPane, SettingsPane, TrashPane } from "./panes";

export const STATUS_POLL_MS = 3000;

export function ArchiveView() {
  const view = useNav((s) => s.view);
  const settingsOpen = useNav((s) => s.settingsOpen);
  useStatusPoll();
  useLockKeys();
  useEffect(() => {
    void useMail.getState().loadAccounts();
    void useFiles.getState().load();
  }, []);
  // New log records: every list follows, keeping selections and scroll.
  useArchiveChange(() => {
    void useMail.getState().loadAccounts();
    void useFiles.getState().load();
    void useMail.getState().reloadMessages();
  });

  let pane: ReactNode;
  if (settingsOpen) pane = <SettingsPane />;
  else if (view === "trash") pane = <TrashPane />;
  else if (view === "files") pane = <FilesPane />;
  else pane = <MailPane />;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="archive-view">
      <ProgressBanner />
      <div className="flex min-h-0 flex-1">
        <NavRail />
        {pane}
      </div>
      <RuleEditor />
      <Toasts />
    </div>
  );
}

/**
 * Refreshes the status every 3 seconds while the window is shown and tells the panes
 * when the log moved on. A hidden window asks nothing (the program's own runners go on
 * archiving); it catches up at once when it is shown again.
 */
function useStatusPoll() {
  const lastRev = useRef<number | undefined>(useStatus.getState().status?.rev);
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const hidden = () => document.visibilityState === "hidden";
    const schedule = () => {
      if (timer) clearTimeout(timer);
      timer = hidden() ? undefined : setTimeout(tick, STATUS_POLL_MS);
    };
    const tick = async () => {
      timer = undefined;
      await useStatus.getState().refresh();
      if (stopped) return;
      const step = revisionStep(lastRev.current, useStatus.getState().status);
      lastRev.current = step.rev;
      if (step.changed) emitArchiveChange();
      schedule();
    };
    const onVisibility = () => {
      if (stopped) return;
      if (hidden()) {
        if (timer) clearTimeout(timer);
        timer = undefined;
      } else if (!timer) {
        void tick();
      }
    };
    document.addEventListener("visibilitychange", onVisibility);
    schedule();
    return () => {
      stopped = true;
      document.removeEventListener("visibilitychange", onVisibility);
      if (timer) clearTimeout(timer);
    };
  }, []);
}

/** Ctrl+L locks at once; the chosen idle minutes without input lock too. */
function useLockKeys() {
  const idleMinutes = useLockPrefs((s) => s.idleMinutes);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "l") {
        e.preventDefault();
        void lockNow().catch(() => {});
      }
    };
    document.addEventListener("keydown", onKey);
    const stopIdle = watchIdle(document, idleMinutes, () => void lockNow().catch(() => {}));
    return () => {
      document.removeEventListener("keydown", onKey);
      stopIdle();
    };
  }, [idleMinutes]);
}

/** How long the notice of a finished run stays. */
const RUN_DONE_MS = 6000;

/**
 * The running work's account, folder and figures; when a run the banner showed ends,
 * how many messages it archived, for a few seconds.
 */
function ProgressBanner() {
  const t = useT();
  const locale = useLocale();
  const sync = useStatus((s) => s.status?.sync);
  const accounts = useMail((s) => s.accounts);
  const banner = syncBanner(sync);
  const [done, setDone] = useState<string | null>(null);
  const lastRun = useRef(sync?.lastRunAt);
  const sawFigures = useRef(false);
  const sawActive = useRef(false);
  const runAt = sync?.lastRunAt;
  const archived = sync?.lastRunArchived ?? 0;
  const active = banner !== null;
  const withFigures = (banner?.total ?? 0) > 0;
  useEffect(() => {
    if (active) sawActive.current = true;
    if (withFigures) sawFigures.current = true;
  }, [active, withFigures]);
  useEffect(() => {
    if (runAt === lastRun.current) return;
    lastRun.current = runAt;
    const shown = sawActive.current && (archived > 0 || sawFigures.current);
    sawActive.current = false;
    sawFigures.current = false;
    if (!shown) return;
    setDone(syncDoneText(t, locale, archived));
    const timer = setTimeout(() => setDone(null), RUN_DONE_MS);
    return () => clearTimeout(timer);
  }, [runAt, archived, t, locale]);
  if (!banner) {
    if (!done) return null;
    return (
      <div className="shrink-0 border-b border-border bg-primary/5" role="status" data-testid="sync-done">
        <div className="flex items-center gap-3 px-4 py-2 text-sm">
          <CircleCheck className="size-4 text-primary" aria-hidden />
          <span className="min-w-0 flex-1 truncate font-medium">{done}</span>
        </div>
      </div>
    );
  }
  const account = accounts.find((a) => a.uuid === sync?.accountUuid);
  const accountName = account ? account.displayName || account.email : "";
  const text = syncProgressText(t, locale, banner, accountName, banner.folder ? folderName(locale, banner.folder) : "");
  return (
    <div className="shrink-0 border-b border-border bg-primary/5" role="status" data-testid="sync-banner">
      <div className="flex items-center gap-3 px-4 py-2 text-sm">
        <Spinner className="size-4 text-primary" />
        <span className="min-w-0 flex-1 truncate font-medium">{text.title}</span>
        <span className="shrink-0 text-muted-foreground tabular-nums" data-testid="sync-figures">
          {text.figures}
        </span>
      </div>
      {banner.percent !== null && (
        <div className="h-1 w-full bg-primary/10">
          <div className="h-full bg-primary transition-[width] duration-500" style={{ width: `${banner.percent}%` }} />
        </div>
      )}
    </div>
  );
}

function RailButton({
  icon,
  label,
  active,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  active: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      className={cn(
        "flex w-14 flex-col items-center gap-1 rounded-lg py-2 text-[10px] leading-tight font-medium transition-colors",
        "focus-visible:outline-2 focus-visible:outline-ring",
        active ? "bg-primary/10 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground",
      )}
    >
      {icon}
      <span className="max-w-full px-0.5 text-center break-words">{label}</span>
    </button>
  );
}

function NavRail() {
  const t = useT();
  const view = useNav((s) => s.view);
  const settingsOpen = useNav((s) => s.settingsOpen);
  const setView = useNav((s) => s.setView);
  const openSettings = useNav((s) => s.openSettings);
  const entries: { id: View; icon: ReactNode; key: string }[] = [
    { id: "mail", icon: <Mail className="size-5" aria-hidden />, key: "nav.mail" },
    { id: "files", icon: <FolderOpen className="size-5" aria-hidden />, key: "nav.files" },
    { id: "trash", icon: <Trash2 className="size-5" aria-hidden />, key: "nav.trash" },
  ];
  return (
    <nav
      aria-label={t("nav.label")}
      className="flex w-16 shrink-0 flex-col items-center gap-1 border-r border-border bg-sidebar py-2"
    >
      {entries.map((e) => (
        <RailButton
          key={e.id}
          icon={e.icon}
          label={t(e.key)}
          active={!settingsOpen && view === e.id}
          onClick={() => setView(e.id)}
        />
      ))}
      <div className="flex-1" />
      <RailButton icon={<Lock className="size-5" aria-hidden />} label={t("security.lockShort")} active={false} onClick={() => void lockNow().catch(() => {})} />
      <RailButton
        icon={<Settings className="size-5" aria-hidden />}
        label={t("sidebar.settings")}
        active={settingsOpen}
        onClick={() => openSettings()}
      />
    </nav>
  );
}
