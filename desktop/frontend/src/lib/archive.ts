// Decisions of the archive screens (mail browser, recycle bin, file space),
// kept apart from the views so they can be checked from tables.
import type { ArchiveGap, FileFolder, MailFolder, MessageRecord, Quota } from "./api";
import { dayDate, type Language } from "./format";

const FOLDER_RANK = ["inbox", "sent", "archive", "receipts", "spam", "trash"];

/** 0..5 for the well-known folders (trimmed, any case), 6 for all others. */
export function folderRank(name: string): number {
  const i = FOLDER_RANK.indexOf((name ?? "").trim().toLowerCase());
  return i < 0 ? FOLDER_RANK.length : i;
}

/**
 * Well-known folders first in their fixed order, then the others by name in
 * the collation order given (the webview's default when none).
 */
export function sortFolders<T extends { name: string }>(folders: T[], compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b)): T[] {
  return [...folders].sort((a, b) => folderRank(a.name) - folderRank(b.name) || compare(a.name, b.name));
}

export type FolderIcon = "inbox" | "sent" | "archive" | "trash" | "spam" | "folder";

/** The icon of a folder row: own icons for five exact names, a folder for the rest. */
export function folderIcon(name: string): FolderIcon {
  switch (name) {
    case "Inbox":
    case "INBOX":
      return "inbox";
    case "Sent":
      return "sent";
    case "Archive":
      return "archive";
    case "Trash":
      return "trash";
    case "Spam":
      return "spam";
    default:
      return "folder";
  }
}

/**
 * The folder first selected for an account: its inbox ("Inbox", or IMAP's "INBOX" in
 * any case), else the first.
 */
export function defaultFolder(folders: MailFolder[]): MailFolder | undefined {
  return folders.find((f) => f.name === "Inbox") ?? folders.find((f) => f.name.toUpperCase() === "INBOX") ?? folders[0];
}

/** The hue of an avatar, from its seed text. */
export function avatarHue(seed: string): number {
  let h = 0;
  for (let i = 0; i < (seed ?? "").length; i++) {
    h = (Math.imul(h, 31) + seed.charCodeAt(i)) >>> 0;
  }
  return h % 360;
}

export function avatarColors(seed: string): { background: string; color: string } {
  const hue = avatarHue(seed);
  return { background: `hsl(${hue} 65% 92%)`, color: `hsl(${hue} 55% 32%)` };
}

export type FileKind = "image" | "pdf" | "audio" | "video" | "archive" | "sheet" | "slides" | "doc" | "text" | "file";

const KIND_RULES: { kind: FileKind; mime?: (m: string) => boolean; ext: string[] }[] = [
  { kind: "image", mime: (m) => m.startsWith("image/"), ext: ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "heic", "ico"] },
  { kind: "pdf", mime: (m) => m === "application/pdf", ext: ["pdf"] },
  { kind: "audio", mime: (m) => m.startsWith("audio/"), ext: ["mp3", "wav", "flac", "ogg", "m4a", "aac"] },
  { kind: "video", mime: (m) => m.startsWith("video/"), ext: ["mp4", "mkv", "mov", "avi", "webm"] },
  { kind: "archive", ext: ["zip", "tar", "gz", "tgz", "rar", "7z", "bz2", "xz"] },
  { kind: "sheet", ext: ["xls", "xlsx", "csv", "ods"] },
  { kind: "slides", ext: ["ppt", "pptx", "odp"] },
  { kind: "doc", ext: ["doc", "docx", "odt", "rtf"] },
  {
    kind: "text",
    mime: (m) => m.startsWith("text/"),
    ext: ["js", "ts", "tsx", "jsx", "go", "py", "rb", "java", "c", "cpp", "h", "json", "html", "css", "sh", "xml", "yml", "yaml", "md", "txt"],
  },
];

/** The type of a file for its icon, from the last extension and the type; the first matching line wins. */
export function fileKind(name: string, mime: string): FileKind {
  const n = name ?? "";
  const dot = n.lastIndexOf(".");
  const ext = dot >= 0 ? n.slice(dot + 1).toLowerCase() : "";
  const m = (mime ?? "").toLowerCase();
  for (const rule of KIND_RULES) {
    if ((rule.mime && rule.mime(m)) || (ext !== "" && rule.ext.includes(ext))) return rule.kind;
  }
  return "file";
}

export type SyncLine =
  | {
      key:
        | "sidebar.syncing"
        | "sidebar.syncError"
        | "sidebar.verificationFailed"
        | "sidebar.notSynced"
        | "sidebar.syncedJustNow"
        | "sidebar.pausedSoon"
        | "sidebar.retrySoon"
        | "sidebar.signInAgain";
    }
  | { key: "sidebar.syncedMinutes" | "sidebar.syncedHours" | "sidebar.pausedMinutes" | "sidebar.retryMinutes"; n: number };

/** How the last background archiving run ended, as /status reports it. */
export interface RunFailure {
  /** "paused": the provider limits the account for now; anything else: a failure. */
  kind: string;
  /** When the next attempt is (ms), if known. */
  nextAttemptAt?: number;
}

/**
 * The time the sync line tells: the later of the last "Sync now" (ms, null before one)
 * and the end of the program's last archiving run (ms from /status, absent or 0
 * before one), so a run of the scheduler counts as well.
 */
export function lastSynced(manual: number | null, run: number | undefined): number | null {
  const r = run !== undefined && run > 0 ? run : null;
  if (manual === null) return r;
  return r === null ? manual : Math.max(manual, r);
}

/**
 * The sidebar's sync line for a state and the time of the last successful sync (ms).
 * Data from the server that failed verification outranks everything but a running sync:
 * changes stop applying, so "Synced just now" would be untrue.
 */
export function syncLine(
  state: "idle" | "syncing" | "error",
  lastSyncedAt: number | null,
  now: number,
  failure?: RunFailure,
  verificationError?: string,
): SyncLine {
  if (state === "syncing") return { key: "sidebar.syncing" };
  if (verificationError) return { key: "sidebar.verificationFailed" };
  // A failed background run says when it is tried again rather than only "error".
  if (failure) {
    // A revoked sign-in waits for the user, not for a time.
    if (failure.kind === "sign_in") return { key: "sidebar.signInAgain" };
    const paused = failure.kind === "paused";
    const next = failure.nextAttemptAt ?? 0;
    const minutes = Math.ceil((next - now) / 60000);
    if (next > 0 && minutes >= 1) return { key: paused ? "sidebar.pausedMinutes" : "sidebar.retryMinutes", n: minutes };
    return { key: paused ? "sidebar.pausedSoon" : "sidebar.retrySoon" };
  }
  if (state === "error") return { key: "sidebar.syncError" };
  if (lastSyncedAt === null || lastSyncedAt === undefined) return { key: "sidebar.notSynced" };
  const minutes = Math.round((now - lastSyncedAt) / 60000);
  if (minutes < 1) return { key: "sidebar.syncedJustNow" };
  if (minutes < 60) return { key: "sidebar.syncedMinutes", n: minutes };
  return { key: "sidebar.syncedHours", n: Math.round(minutes / 60) };
}

/** Stored ÷ quota (0 when there is no quota) and the bar's colour. */
export function storageUse(quota: Quota | undefined): { fraction: number; tone: "primary" | "warning" | "destructive" } {
  const stored = quota?.storedBytes ?? 0;
  const total = quota?.quotaBytes ?? 0;
  const fraction = total > 0 ? stored / total : 0;
  const tone = fraction >= 0.9 ? "destructive" : fraction >= 0.75 ? "warning" : "primary";
  return { fraction, tone };
}

/** Where the right-click menu opens: kept inside the window, sub-menu to the right when it fits. */
export function menuPlacement(x: number, y: number, width: number, height: number): { left: number; top: number; subRight: boolean } {
  const left = Math.max(0, Math.min(x, width - 232));
  const top = Math.max(0, Math.min(y, height - 320));
  return { left, top, subRight: left + 452 <= width };
}

/** The message selected after `id` left the list: the one that followed, else the one before, else none. */
export function selectionAfterRemoval(list: { uuid: string }[], id: string): string | null {
  const i = list.findIndex((m) => m.uuid === id);
  if (i < 0) return null;
  if (i + 1 < list.length) return list[i + 1].uuid;
  if (i > 0) return list[i - 1].uuid;
  return null;
}

/** The selection after "j" (+1) or "k" (-1): the first when none is selected; the ends stay put. */
export function stepSelection(list: { uuid: string }[], current: string | null, step: 1 | -1): string | null {
  if (list.length === 0) return null;
  const i = current === null ? -1 : list.findIndex((m) => m.uuid === current);
  if (i < 0) return list[0].uuid;
  const j = Math.max(0, Math.min(list.length - 1, i + step));
  return list[j].uuid;
}

/** The file name a message is saved under. */
export function emlName(subject: string): string {
  const s = (subject ?? "").trim();
  return (s === "" ? "message" : s) + ".eml";
}

export interface FolderNode {
  uuid: string;
  name: string;
  children: FolderNode[];
}

/**
 * The file-space tree: one root "root" holding every folder whose parent is
 * empty, "root" or unknown; the others under their parents. A folder that is
 * its own ancestor (a loop in the data) hangs under the root once.
 */
export function folderTree(folders: FileFolder[], rootName: string): FolderNode {
  const byId = new Map(folders.map((f) => [f.uuid, f]));
  const nodes = new Map<string, FolderNode>(folders.map((f) => [f.uuid, { uuid: f.uuid, name: f.name, children: [] }]));
  const root: FolderNode = { uuid: "root", name: rootName, children: [] };
  const reachesRoot = (f: FileFolder): boolean => {
    const seen = new Set<string>([f.uuid]);
    let p = f.parentUuid;
    while (p && p !== "root" && byId.has(p)) {
      if (seen.has(p)) return false;
      seen.add(p);
      p = byId.get(p)!.parentUuid;
    }
    return true;
  };
  for (const f of folders) {
    const node = nodes.get(f.uuid)!;
    const parent = f.parentUuid && f.parentUuid !== "root" && byId.has(f.parentUuid) && reachesRoot(f) ? nodes.get(f.parentUuid)! : root;
    parent.children.push(node);
  }
  return root;
}

/** The name of a file-space folder id, "root" included. */
export function fileFolderName(folders: FileFolder[], id: string, rootName: string): string {
  if (id === "root" || id === "") return rootName;
  return folders.find((f) => f.uuid === id)?.name ?? rootName;
}

/** The recycle bin's header figures. */
export function binUsage(messages: MessageRecord[], files: { size: number }[]): { count: number; bytes: number } {
  const sum = (xs: { size: number }[]) => xs.reduce((acc, x) => acc + (Number.isFinite(x.size) ? x.size : 0), 0);
  return { count: messages.length + files.length, bytes: sum(messages) + sum(files) };
}

/**
 * When a recycle-bin item was deleted and when retention erases it ("Deleted 3 Jan ·
 * erased on 2 Feb"); either part is left out when not known (0), and a deadline already
 * passed says the next clean-up erases it. Times in milliseconds.
 */
export function binWhen(
  t: (key: string, params?: Record<string, string | number>) => string,
  lang: Language,
  deletedAt: number | undefined,
  eraseAt: number | undefined,
  now: Date = new Date(),
): string {
  const parts: string[] = [];
  if (deletedAt && deletedAt > 0) parts.push(t("trash.deletedOn", { date: dayDate(deletedAt, lang, now) }));
  if (eraseAt && eraseAt > 0) {
    parts.push(eraseAt <= now.getTime() ? t("trash.erasedSoon") : t("trash.erasedOn", { date: dayDate(eraseAt, lang, now) }));
  }
  const text = parts.join(" · ");
  return text.charAt(0).toLocaleUpperCase(lang) + text.slice(1);
}

/** Whole per cent of a transfer, clamped to 0..100; 0 when nothing is known. */
export function percentOf(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.round((done / total) * 100)));
}

const TAG_SPACE = /[\t\n\f\r ]/;

/**
 * `html` without any `<meta>` tag, found the way the browser's tokenizer finds tags:
 * attribute values in quotes may hold ">" (`<meta name=">" http-equiv="refresh">` is one
 * tag), and a tag the text ends inside is dropped with the rest.
 */
export function withoutMetaTags(html: string): string {
  let out = "";
  let i = 0;
  for (;;) {
    const lt = html.indexOf("<", i);
    if (lt < 0) return out + html.slice(i);
    const name = html.slice(lt + 1, lt + 5).toLowerCase();
    const after = html.charAt(lt + 5);
    if (name !== "meta" || !(after === "" || after === "/" || after === ">" || TAG_SPACE.test(after))) {
      out += html.slice(i, lt + 1);
      i = lt + 1;
      continue;
    }
    out += html.slice(i, lt);
    i = tagEnd(html, lt + 5);
  }
}

/** The index just after the ">" that ends the tag whose attributes start at `j`. */
function tagEnd(html: string, j: number): number {
  const n = html.length;
  while (j < n) {
    const c = html.charAt(j);
    if (c === ">") return j + 1;
    if (c === "/" || TAG_SPACE.test(c)) {
      j++;
      continue;
    }
    // An attribute name: up to a blank, "/", ">" or "=" (a leading "=" belongs to it).
    j++;
    while (j < n && !/[\t\n\f\r />=]/.test(html.charAt(j))) j++;
    while (j < n && TAG_SPACE.test(html.charAt(j))) j++;
    if (html.charAt(j) !== "=") continue;
    j++;
    while (j < n && TAG_SPACE.test(html.charAt(j))) j++;
    const q = html.charAt(j);
    if (q === '"' || q === "'") {
      const close = html.indexOf(q, j + 1);
      if (close < 0) return n;
      j = close + 1;
    } else {
      while (j < n && !/[\t\n\f\r >]/.test(html.charAt(j))) j++;
    }
  }
  return n;
}

/**
 * The document the frame shows: the message's own HTML behind a policy that
 * allows no request to leave the page (inline styles and embedded data images
 * only), so remote images and trackers stay unloaded.
 */
/**
 * The look a message's page gets: the interface's font and size for text the message does
 * not style itself, and in "dark" the whole page inverted (pictures turned back), so that
 * a white mail does not glare in the dark theme.
 */
export type PageLook = "light" | "dark";

const PAGE_FONT = `system-ui,"Noto Sans","Noto Sans CJK SC","Liberation Sans",Arial,sans-serif,"Noto Color Emoji"`;

export function pageStyle(look: PageLook): string {
  const base = `html{background:#fff;color:#000}body{margin:16px;font-family:${PAGE_FONT};font-size:14px;line-height:1.5;overflow-wrap:anywhere}`;
  if (look !== "dark") return base;
  return base + `html{filter:invert(1) hue-rotate(180deg)}img,picture,video,svg,[style*="background-image"]{filter:invert(1) hue-rotate(180deg)}`;
}

export function sandboxedDocument(html: string, look: PageLook = "light"): string {
  // A refresh tag would navigate the frame itself, which the policy cannot stop. The
  // message needs none of its own meta tags (the charset and policy are ours), so all go.
  const content = withoutMetaTags(html);
  const policy = "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; media-src data:";
  return (
    `<!doctype html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<meta name="referrer" content="no-referrer">` +
    `<base target="_blank"><style>${pageStyle(look)}</style>` +
    `</head><body>${content}</body></html>`
  );
}

/** A reason of the completeness report, with how many messages it keeps out. */
export interface GapReason {
  key: "gaps.reason.refused" | "gaps.reason.tooLarge" | "gaps.reason.notFetched" | "gaps.reason.unknown";
  n: number;
}

export interface GapSummary {
  /** Messages missing from the archive over the mailboxes taken. */
  missing: number;
  mailboxes: { accountUuid: string; mailbox: string; missing: number; reasons: GapReason[] }[];
}

/**
 * The completeness report of one account (or of all when `accountUuid` is absent):
 * mailboxes with missing messages, in the report's order, each with its reasons
 * (those with none left out).
 */
export function gapSummary(gaps: ArchiveGap[] | undefined, accountUuid?: string): GapSummary {
  const out: GapSummary = { missing: 0, mailboxes: [] };
  for (const g of gaps ?? []) {
    if (accountUuid !== undefined && g.accountUuid !== accountUuid) continue;
    if (!(g.missing > 0)) continue;
    const reasons: GapReason[] = [
      { key: "gaps.reason.refused" as const, n: g.refused },
      { key: "gaps.reason.tooLarge" as const, n: g.tooLarge },
      { key: "gaps.reason.notFetched" as const, n: g.notFetched },
      { key: "gaps.reason.unknown" as const, n: g.unknown },
    ].filter((r) => r.n > 0);
    out.missing += g.missing;
    out.mailboxes.push({ accountUuid: g.accountUuid, mailbox: g.mailbox, missing: g.missing, reasons });
  }
  return out;
}

