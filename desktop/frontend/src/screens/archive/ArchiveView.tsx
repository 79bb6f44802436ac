// The unlocked archive: progress banner, navigation rail and the chosen section.
import { FolderOpen, Lock, Mail, Settings, Trash2 } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { Spinner, Toasts, cn } from "../../components/ui";
import { folderName, useLocale, useT } from "../../i18n";
import { formatNumber } from "../../lib/format";
import { revisionStep, syncBanner } from "../../lib/logic";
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

function ProgressBanner() {
  const t = useT();
  const locale = useLocale();
  const sync = useStatus((s) => s.status?.sync);
  const banner = syncBanner(sync);
  if (!banner) return null;
  const folder = banner.folder ? folderName(locale, banner.folder) : t("nav.mail").toLowerCase();
  return (
    <div className="shrink-0 border-b border-border bg-primary/5" role="status" data-testid="sync-banner">
      <div className="flex items-center gap-3 px-4 py-2 text-sm">
        <Spinner className="size-4 text-primary" />
        <span className="min-w-0 flex-1 truncate font-medium">{t("archive.syncing", { folder })}</span>
        <span className="shrink-0 text-muted-foreground tabular-nums">
          {formatNumber(banner.saved, locale)}
          {banner.total > 0 && ` / ${formatNumber(banner.total, locale)}`}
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
        onClick={openSettings}
      />
    </nav>
  );
}
