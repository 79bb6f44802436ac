// Decisions of the access screens and the shell, kept apart from the views.
import { countKey, countWord, type TFunction } from "../i18n";
import type { AppState, JoinStatus, Status, SyncSnapshot } from "./api";
import { formatNumber, type Language } from "./format";

/** The create button's rule: an address with "@", 8+ characters, a matching confirmation. */
export function canCreate(email: string, password: string, confirm: string): boolean {
  return email.includes("@") && password.length >= 8 && confirm === password;
}

/**
 * Two distinct word positions in [0, count), lower first. `rand` returns
 * numbers in [0, 1) like Math.random.
 */
export function drawPositions(count: number, rand: () => number = Math.random): [number, number] {
  if (count < 2) return [0, 1];
  const pick = () => Math.min(count - 1, Math.floor(rand() * count));
  const a = pick();
  let b = pick();
  while (b === a) b = pick();
  return a < b ? [a, b] : [b, a];
}

export type UpdateOverlay = { kind: "downloading"; version: string } | { kind: "restarting" } | { kind: "checking" };

/** What the update overlay shows for a status, or null when it is hidden. */
export function updateOverlay(status: Status | null): UpdateOverlay | null {
  const phase = status?.update;
  // "retry": a check failed and runs again later; nothing to show for it.
  if (!phase || phase === "idle" || phase === "failed" || phase === "retry") return null;
  if (phase === "downloading") return { kind: "downloading", version: status?.updateVersion ?? "" };
  if (phase === "restarting") return { kind: "restarting" };
  return { kind: "checking" };
}

/** The update failure banner's text, or null when there is none to show. */
export function updateFailure(status: Status | null, dismissed: boolean, failedText: string): string | null {
  if (dismissed || status?.update !== "failed") return null;
  return status.updateError ? `${failedText} (${status.updateError})` : failedText;
}

const GIB = 1024 * 1024 * 1024;

/** The status the development switcher stores when jumping to `state`. */
export function devStatus(current: Status | null, state: AppState): Status {
  const base: Status = current ?? {
    state: "onboarding",
    archiveId: "",
    quota: { storedBytes: 0, quotaBytes: 0 },
    email: "",
    serverUrl: "",
    dev: true,
    brand: { product: "", name: "", support: "" },
    update: "idle",
    updateVersion: "",
    updateError: "",
    version: "",
    sync: { active: false, folder: "", archived: 0, total: 0 },
  };
  return {
    ...base,
    state,
    archiveId: base.archiveId || "arc_demo_8f3c",
    quota:
      state === "unlocked"
        ? { storedBytes: Math.round(6.2 * GIB), quotaBytes: 20 * GIB }
        : { storedBytes: 0, quotaBytes: 0 },
  };
}

export interface SyncBanner {
  folder: string;
  saved: number;
  total: number;
  /** Whole per cent of the bar, or null when there is no total. */
  percent: number | null;
}

/** The progress banner of the archive view, or null while no work runs. */
export function syncBanner(sync: SyncSnapshot | undefined): SyncBanner | null {
  if (!sync?.active) return null;
  const saved = sync.saved ?? 0;
  const total = sync.total ?? 0;
  return {
    folder: sync.folder ?? "",
    saved,
    total,
    percent: total > 0 ? Math.min(100, Math.round((saved / total) * 100)) : null,
  };
}

/**
 * The banner's texts: what is archived (account and folder, either left out when not
 * known; "mail" when neither is) and how far it is ("2,100 of 3,300 messages", or that
 * the messages are being counted while no total is known yet). `folder` is the shown
 * name of the folder.
 */
export function syncProgressText(
  t: TFunction,
  lang: Language,
  banner: SyncBanner,
  account: string,
  folder: string,
): { title: string; figures: string } {
  let title: string;
  if (account && folder) title = t("archive.syncingIn", { account, folder });
  else if (account) title = t("archive.syncingAccount", { account });
  else title = t("archive.syncing", { folder: folder || t("nav.mail").toLowerCase() });
  const figures =
    banner.total > 0
      ? t("archive.syncFigures", { done: formatNumber(banner.saved, lang), total: countWord(lang, banner.total, formatNumber(banner.total, lang)) })
      : t("archive.syncCounting");
  return { title, figures };
}

/**
 * The erasure dialog's progress line while an erasure runs (`sync` from /status, or
 * nothing before its first figures): each step says what it does, so that the count
 * starting again at the deletion never looks like going back. `counted` is whether the
 * bar can show a share.
 */
export function erasureProgressText(t: TFunction, lang: Language, sync: SyncSnapshot | undefined): { text: string; counted: boolean } {
  const phase = sync?.active ? (sync.phase ?? "") : "";
  if (phase === "removing") return { text: t("accounts.erasing.removing"), counted: false };
  if (!sync?.active || !(sync.total > 0)) return { text: t("accounts.erasingStarted"), counted: false };
  const figures = { done: formatNumber(Math.min(sync.archived, sync.total), lang), total: formatNumber(sync.total, lang) };
  const key = phase === "deleting" ? "accounts.erasing.deleting" : phase === "recording" ? "accounts.erasing.recording" : "accounts.erasing";
  return { text: t(key, figures), counted: true };
}

/** The notice at the end of an archiving run: how many messages it archived. */
export function syncDoneText(t: TFunction, lang: Language, archived: number): string {
  if (!(archived > 0)) return t("archive.syncDoneNone");
  return t(countKey("archive.syncDone", archived), { n: countWord(lang, archived, formatNumber(archived, lang)) });
}

export type JoinOutcome = { kind: "approved" } | { kind: "denied" } | { kind: "error"; text: string } | null;

/** What one /joinStatus reply means for the waiting screen; null: keep waiting. */
export function joinOutcome(reply: JoinStatus | undefined, fallback: string): JoinOutcome {
  switch (reply?.status) {
    case "approved":
      return { kind: "approved" };
    case "denied":
      return { kind: "denied" };
    case "error":
      return { kind: "error", text: reply.error ? reply.error : fallback };
    default:
      return null;
  }
}

/** Whether the platform is a Mac (the title bar leaves room for its window buttons). */
export function isMac(platform: string): boolean {
  return /mac/i.test(platform);
}

/** Whether a right click on `target` may open the webview's own menu (text fields only). */
export function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.closest("input, textarea, [contenteditable]:not([contenteditable='false'])") !== null;
}

/**
 * Compares a fresh status with the last log position seen. A status without
 * `rev` leaves the position as it was.
 */
export function revisionStep(last: number | undefined, status: Status | null): { rev: number | undefined; changed: boolean } {
  const rev = status?.rev;
  if (rev === undefined || rev === null) return { rev: last, changed: false };
  return { rev, changed: rev !== last };
}
