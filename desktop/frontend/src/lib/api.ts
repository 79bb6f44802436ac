// The one client of the program's local API. Every call is a POST with a JSON
// text body to the page's own origin; bodies are always strings, never Blob or
// File objects (the window's request handler cannot take those). `Routes` maps
// each route to the body it takes and the reply it resolves to; `call` is the one
// way to reach a route.

/** One device of the archive (`addedSeq` 0: trusted from the start). */
export interface DeviceEntry {
  deviceId: string;
  name: string;
  addedSeq: number;
  /** When it was linked, ms (0: not known, as for devices linked before the time was kept). */
  linkedAt?: number;
  thisDevice: boolean;
}

export interface DeviceList {
  devices: DeviceEntry[];
  thisDevice: string;
}

export type AppState = "onboarding" | "locked" | "unlocked";
export type UpdatePhase = "idle" | "checking" | "retry" | "downloading" | "restarting" | "failed" | string;

export interface Quota {
  storedBytes: number;
  quotaBytes: number;
}

export interface SyncSnapshot {
  active: boolean;
  folder: string;
  archived: number;
  total: number;
  saved?: number;
  /** The account the running work is at ("" before its first figures). */
  accountUuid?: string;
  /** Accounts whose sign-in with their provider is gone, waiting for a new one. */
  signInNeeded?: string[];
  /** The step of a work with several (an erasure: "recording", "deleting", "removing"); absent for archiving. */
  phase?: string;
  /** When the last archiving run (automatic or not) ended, in ms; absent before any. */
  lastRunAt?: number;
  /** Messages newly archived by that run. */
  lastRunArchived?: number;
  /** Set while the server's data fails verification: the text of the failure. */
  verificationError?: string;
  /** The last archiving run's failure; "" after a success. */
  lastError?: string;
  /** "paused" when the provider limits the account for now, "sign_in" when an account's sign-in was revoked or expired, "error" for other failures. */
  lastErrorKind?: string;
  /** When that failure happened, in ms. */
  lastErrorAt?: number;
  /** When the next archiving run is due, in ms. */
  nextAttemptAt?: number;
  /** Mailboxes whose messages at the mail server are not all archived (only when unlocked). */
  gaps?: ArchiveGap[];
}

/** One mailbox of the completeness report: how many of its messages are missing, and why. */
export interface ArchiveGap {
  accountUuid: string;
  mailbox: string;
  onServer: number;
  missing: number;
  /** The archive server refused their record. */
  refused: number;
  tooLarge: number;
  /** Above where archiving got to (the next run fetches them). */
  notFetched: number;
  /** Passed over without a known reason. */
  unknown: number;
  /** Unix seconds of the check. */
  checkedAt: number;
}

/**
 * A file handed to the desktop (`opened`), or, when it is a program or launcher, saved
 * unopened (`saved`) with its real type (`kind`) and extension.
 */
export interface OpenResult {
  opened: boolean;
  path: string;
  saved?: boolean;
  kind?: string;
  extension?: string;
}

export interface Status {
  state: AppState;
  archiveId: string;
  quota: Quota;
  email: string;
  serverUrl: string;
  dev: boolean;
  brand: { product: string; name: string; support: string };
  update: UpdatePhase;
  updateVersion: string;
  updateError: string;
  version: string;
  sync: SyncSnapshot;
  /** The device's indexing of archived mail's text for search (a background pass). */
  textIndex?: { active: boolean; indexed: number; total: number };
  /** The latest import, export or restore: how far it is, its rate and the time left. */
  transfer?: Transfer;
  rev?: number;
  /** Locked because the server ended the session: the password was changed, or this device removed, on another device. */
  sessionEnded?: SessionEnded;
}

export type SessionEnded = "password_changed" | "device_removed";

export type JoinState = "none" | "pending" | "approved" | "denied" | "error";

export interface JoinStatus {
  status: JoinState | string;
  error?: string;
  /** The id of this device as the other device sees it in its request. */
  deviceId?: string;
}

export interface DeviceRequest {
  requestId: string;
  deviceId: string;
  name: string;
}

export interface ProviderInfo {
  known: boolean;
  name: string;
  requiresAppPassword: boolean;
  manualUrl: string;
}

export interface Account {
  uuid: string;
  email: string;
  displayName: string;
  provider: string;
  host: string;
  port: number;
  connected: boolean;
  requiresAppPassword: boolean;
  /** The sign-in provider's id when the account signs in with the provider instead of a password. */
  signIn?: string;
  /** Its sign-in grant is gone (revoked or expired): archiving waits for a new sign-in. */
  signInNeeded?: boolean;
}

/** Sign-in providers of this build (/oauthProviders): all of them, and the one the address maps to ("" for none). */
export interface OAuthProviders {
  providers: { id: string; name: string }[];
  forEmail: string;
}

/** Where a sign-in in the browser stands (/oauthPoll). */
export interface OAuthOutcome {
  state: "pending" | "done" | "failed";
  uuid?: string;
  code?: string;
  error?: string;
}

export interface MailFolder {
  uuid: string;
  accountId: string;
  parentUuid: string;
  name: string;
}

/** Live messages per folder: in all, and per account (accounts' mailboxes of one name share a folder). */
export interface FolderCounts {
  counts: Record<string, number>;
  byAccount: Record<string, Record<string, number>>;
}

export interface MessageRecord {
  uuid: string;
  accountUuid: string;
  folderUuid: string;
  subject: string;
  sender: string;
  /** The sender as the program shows it: the display name and the address apart. */
  senderName?: string;
  senderAddress?: string;
  snippet: string;
  /** Milliseconds (the program sends Unix seconds; `call` converts them). */
  sentAt: number;
  size: number;
  hasAttachment: boolean;
  /** The folder's path, in bin and search results. */
  folderPath?: string;
  /** In the recycle bin: when it was deleted (0: not known), ms. */
  deletedAt?: number;
  /** In the recycle bin: when retention erases it (0: only the user does), ms. */
  eraseAt?: number;
}

/** A folder's row for a conversation: its newest message there, how many it has there, their senders. */
export interface ConversationRecord extends MessageRecord {
  count: number;
  senders: string[];
}

export interface Attachment {
  index: number;
  filename: string;
  mime: string;
  size: number;
}

export interface MessageBody {
  uuid?: string;
  subject?: string;
  from?: string;
  text: string;
  html: string;
  /** The mailboxes of To and Cc as written ("Name <addr>"). */
  to?: string[];
  cc?: string[];
  /** Milliseconds. */
  date: number;
  attachments: Attachment[];
}

/** Progress of mail moved in or out (`/status` "transfer"); 0 where not known. */
export interface Transfer {
  active: boolean;
  kind: "import" | "export" | "restore" | "";
  bytes: number;
  totalBytes: number;
  messages: number;
  totalMessages: number;
  bytesPerSecond: number;
  secondsLeft: number;
}

/** The messages an export or a restore takes: these ids, else a search, else a folder (of an account), else an account. */
export interface MailSelection {
  uuids?: string[];
  query?: string;
  folderUuid?: string;
  accountUuid?: string;
}

/** A selection's request fields, only those that are set. */
export interface SelectionFields {
  Uuids?: string[];
  Query?: string;
  FolderUuid?: string;
  AccountUuid?: string;
}

export function selectionFields(sel: MailSelection): SelectionFields {
  const out: SelectionFields = {};
  if (sel.uuids && sel.uuids.length > 0) out.Uuids = sel.uuids;
  if (sel.query) out.Query = sel.query;
  if (sel.folderUuid) out.FolderUuid = sel.folderUuid;
  if (sel.accountUuid) out.AccountUuid = sel.accountUuid;
  return out;
}

/** What a restore to an IMAP account did (`/restoreToIMAP`). */
export interface RestoreReport {
  messages: number;
  appended: number;
  present: number;
  failed: number;
  reasons: { messageUuid: string; mailbox: string; reason: string }[];
  mailboxes: string[];
}

/** What an import of a local mail source did (`/importMail`). */
export interface ImportReport {
  accountUuid: string;
  messages: number;
  imported: number;
  duplicates: number;
  unreadable: number;
  /** The first unreadable messages: where they start in the source, and why. */
  reasons: { offset: number; reason: string }[];
  resumedAt: number;
  bytes: number;
  folders: string[];
}

export interface FileFolder {
  uuid: string;
  parentUuid: string;
  name: string;
}

export interface FileRecord {
  uuid: string;
  folderUuid: string;
  name: string;
  mime: string;
  size: number;
  /** Milliseconds, as `updatedAt`. */
  createdAt: number;
  updatedAt: number;
  folderPath?: string;
  /** In the recycle bin: when it was deleted (0: not known), ms. */
  deletedAt?: number;
}

/**
 * POST /uploadFileStream: the query parameters of a streamed upload. The body is the
 * file's raw bytes (Content-Type application/octet-stream), exactly `Size` of them.
 * The reply is that of /uploadFile: {file} once stored, or {duplicate} (status 200)
 * when the same content is already stored and `Force` is "false".
 */
export interface StreamedUploadRequest {
  FolderUuid: string;
  Name: string;
  Mime: string;
  Force: "true" | "false";
  Size: string;
}

export interface RetentionRule {
  ruleId: string;
  name: string;
  enabled: boolean;
  maxAgeDays: number;
  senderKind: string;
  senderValue: string;
  folders: string[];
}

/** A retention rule as the program takes it (snake case). */
export interface RuleWire {
  rule_id: string;
  name: string;
  enabled: boolean;
  max_age_days: number;
  sender_kind: string;
  sender_value: string;
  folders: string[];
}

/** The plain acknowledgement of a route that changes something. */
export interface Ok {
  ok: true;
}

/** The body of a route that takes no fields. */
export type NoFields = Record<string, never>;

/** What a saved file's route answers: where the program wrote it. */
export interface SavedReply {
  saved: true;
  path: string;
}

/** Messages (or bytes) per mailbox, as a dry run of purge or retention counts them. */
export interface MatchReport {
  count: number;
  freedBytes: number;
  byMailbox: Record<string, number>;
  bytesByMailbox: Record<string, number>;
}

/** One message a retention rule matches now (`sentAt` in Unix seconds). */
export interface RuleSample {
  sender: string;
  subject: string;
  sentAt: number;
  mailbox: string;
}

export interface AuditRecord {
  ruleId: string;
  ruleName: string;
  nMessages: number;
  nBytes: number;
  at: number;
}

export interface UploadReply {
  file?: FileRecord;
  duplicate?: FileRecord;
}

/**
 * Every route of the local API: the body it takes and the reply `call` resolves to.
 * Replies are as the program sends them, except that `call` turns message and file
 * times into milliseconds and absent or null lists into empty ones (see `replyFixes`).
 * An empty reply resolves to undefined.
 */
export interface Routes {
  "/status": { req: NoFields; res: Status };
  "/detectLocale": { req: NoFields; res: { locale: string } };
  "/onboard": { req: { Email: string; Password: string }; res: { recoveryPhrase: string; remembered: boolean } };
  "/recoveryPdf": { req: { Phrase: string; Locale: string; Email: string }; res: { path: string; opened: boolean } };
  "/unlock": { req: { Email: string; Password: string }; res: { ok: true; pending: boolean } };
  "/recoverWithPhrase": { req: { Email: string; Phrase: string }; res: Ok };
  "/resetPassword": { req: { Password: string }; res: { ok: true; pending: boolean } };
  "/joinStatus": { req: NoFields; res: JoinStatus };
  "/joinCancel": { req: NoFields; res: Ok };
  "/pendingDeviceRequests": { req: NoFields; res: { requests: DeviceRequest[] } };
  "/respondDeviceRequest": { req: { RequestId: string; Approve: boolean }; res: Ok };
  "/detectProvider": { req: { Email: string }; res: ProviderInfo };
  "/accounts": { req: NoFields; res: Account[] };
  "/connectAccount": { req: { Email: string; DisplayName: string; Password: string }; res: { uuid: string } };
  "/updateAccountPassword": { req: { AccountUuid: string; Password: string }; res: Ok };
  "/oauthProviders": { req: { Email: string }; res: OAuthProviders };
  // The provider of a company domain, by its mail servers ("" for none); takes up to a few seconds.
  "/oauthDiscover": { req: { Email: string }; res: { provider: string } };
  // Opens the provider's page in the browser; with AccountUuid, signs that account in again.
  "/oauthStart": { req: { Provider: string; Email: string; DisplayName: string; AccountUuid?: string }; res: { flow: string } };
  "/oauthPoll": { req: { Flow: string }; res: OAuthOutcome };
  "/oauthCancel": { req: { Flow: string }; res: Ok };
  "/removeAccount": { req: { AccountUuid: string }; res: Ok };
  "/deleteAccount": { req: { AccountUuid: string; EraseArchive: boolean }; res: Ok };
  "/syncAccount": { req: { AccountUuid: string }; res: { count: number; missing: number } };
  "/syncAll": { req: NoFields; res: { count: number; missing: number } };
  "/importMail": { req: { Path: string; AccountUuid?: string }; res: ImportReport };
  "/exportMail": {
    req: SelectionFields & { Name?: string; Format?: "mbox" | "eml" };
    res: { saved: true; path: string; count: number };
  };
  "/restoreToIMAP": { req: SelectionFields & { TargetAccountUuid: string; Mailbox?: string }; res: RestoreReport };
  "/mailFolders": { req: { AccountUuid: string }; res: MailFolder[] };
  "/folderCounts": { req: NoFields; res: FolderCounts };
  "/messages": {
    req: { FolderUuid: string; Limit: number; Offset: number; AccountUuid?: string };
    res: MessageRecord[];
  };
  "/messageOffset": { req: { FolderUuid: string; At: number; AccountUuid?: string }; res: { offset: number } };
  "/message": { req: { Uuid: string }; res: MessageRecord };
  "/messageBody": { req: { Uuid: string }; res: MessageBody };
  "/openMessageEml": { req: { Uuid: string }; res: { opened: true; path: string } };
  "/saveMessageEml": { req: { Uuid: string; Name: string }; res: SavedReply };
  "/openAttachment": { req: { Uuid: string; Index: number }; res: OpenResult };
  "/saveAttachment": { req: { Uuid: string; Index: number }; res: SavedReply };
  "/moveMessage": { req: { Uuid: string; FolderUuid: string }; res: Ok };
  "/deleteMessage": { req: { Uuid: string }; res: Ok };
  /**
   * A search with very many matches stops counting: `capped` says `total` is a lower bound, and a full
   * page past it adds one row so that the list can be scrolled on.
   */
  "/search": {
    req: { Query: string; Offset: number; Limit: number };
    res: { messages: MessageRecord[]; total: number; capped?: boolean };
  };
  /** The messages of a message's conversation, oldest first (the message alone when it has none). */
  "/conversation": { req: { Uuid: string }; res: { messages: MessageRecord[] } };
  /** A folder one row per conversation, newest first, with the number of conversations. */
  "/conversations": {
    req: { FolderUuid: string; Limit: number; Offset: number; AccountUuid?: string };
    res: { conversations: ConversationRecord[]; total: number };
  };
  "/trash": {
    req: { Offset?: number; Limit?: number };
    res: { messages: MessageRecord[]; files: FileRecord[]; messagesTotal: number };
  };
  "/emptyBin": { req: { Confirm: true }; res: { messages: number; files: number } };
  "/restoreMessage": { req: { Uuid: string }; res: Ok };
  "/restoreFile": { req: { Uuid: string }; res: Ok };
  "/purgeMessage": { req: { Uuid: string }; res: Ok };
  "/purgeFile": { req: { Uuid: string }; res: Ok };
  "/fileFolders": { req: NoFields; res: FileFolder[] };
  "/files": { req: { FolderUuid: string }; res: FileRecord[] };
  "/createFolder": { req: { ParentUuid: string; Name: string }; res: { uuid: string } };
  "/uploadFile": {
    req: { FolderUuid: string; Name: string; Mime: string; DataB64: string; Force: boolean };
    res: UploadReply;
  };
  "/openFile": { req: { Uuid: string; Name: string }; res: OpenResult };
  "/saveFile": { req: { Uuid: string; Name: string }; res: SavedReply };
  "/moveFile": { req: { Uuid: string; FolderUuid: string; Name: string }; res: Ok };
  "/deleteFile": { req: { Uuid: string }; res: Ok };
  "/deleteFolder": { req: { Uuid: string }; res: Ok };
  "/purgeSettings": { req: NoFields; res: { enabled: boolean; olderThanDays: number } };
  "/setPurgeSettings": { req: { Enabled: boolean; OlderThanDays: number }; res: Ok };
  "/purgeDryRun": { req: { OlderThanDays: number }; res: MatchReport };
  // Mail leaves the provider's mailboxes: the request says so explicitly.
  "/purgeRun": { req: { OlderThanDays: number; Confirm: true }; res: { moved: number; skipped: number; freedBytes: number } };
  "/retentionRules": { req: NoFields; res: { rules: RetentionRule[]; graceDays: number } };
  "/setRetentionRule": { req: RuleWire & { apply_now: boolean }; res: Ok };
  "/deleteRetentionRule": { req: { RuleId: string }; res: Ok };
  "/setRetentionConfig": { req: { GraceDays: number }; res: Ok };
  "/retentionPreview": { req: RuleWire; res: MatchReport & { sample: RuleSample[] } };
  "/retentionAudit": { req: NoFields; res: AuditRecord[] };
  "/exportMatches": { req: RuleWire; res: { path: string; count: number; skipped: number; skippedIds: string[] } };
  "/interfaceLanguage": { req: { Locale: string }; res: { locale: string } };
  "/lock": { req: NoFields; res: { locked: true } };
  "/lockSettings": { req: NoFields; res: { askAtStart: boolean } };
  "/setLockSettings": { req: { AskAtStart: boolean }; res: { askAtStart: boolean } };
  "/devices": { req: NoFields; res: DeviceList };
  "/removeDevice": { req: { DeviceId: string }; res: Ok };
  "/changePassword": { req: { OldPassword: string; Password: string }; res: Ok };
  "/openSaved": { req: { Path: string }; res: OpenResult };
  "/showInFolder": { req: { Path: string }; res: { shown: true } };
  // The local API forgets the archive only on an explicit confirmation.
  "/reset": { req: { Confirm: true }; res: Ok };
}

export type Route = keyof Routes;
export type Req<P extends Route> = Routes[P]["req"];
export type Res<P extends Route> = Routes[P]["res"];

/** What stores and screens are handed: the one typed way to reach a route. */
export interface Api {
  call<P extends Route>(path: P, body: Req<P>): Promise<Res<P>>;
}

/** A failed local API call: the program's error text and, when it sent one, its code. */
export class ApiError extends Error {
  readonly status: number;
  readonly code?: string;

  constructor(message: string, status: number, code?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    if (code !== undefined) this.code = code;
  }
}

/**
 * The error of a failed reply: the program sends `{"error": text, "code"?: code}`;
 * a body without that text (or not JSON at all) gives "<path>: HTTP <status>".
 */
export function parseApiError(path: string, status: number, body: string): ApiError {
  let message = `${path}: HTTP ${status}`;
  let code: string | undefined;
  try {
    const data: unknown = JSON.parse(body);
    if (data && typeof data === "object") {
      const rec = data as { error?: unknown; code?: unknown };
      if (typeof rec.error === "string" && rec.error !== "") message = rec.error;
      if (typeof rec.code === "string" && rec.code !== "") code = rec.code;
    }
  } catch {
    // A body that is not JSON keeps the path-and-status message.
  }
  return new ApiError(message, status, code);
}

/** The code of an API failure, if it carried one. */
export function errorCode(err: unknown): string | undefined {
  return err instanceof ApiError ? err.code : undefined;
}

/**
 * Converts a time from the program (Unix seconds) to milliseconds. Values that
 * are zero, negative or already in milliseconds pass unchanged.
 */
export function toMillis(t: number): number {
  return typeof t === "number" && t > 0 && t < 1e12 ? t * 1000 : t;
}

function messageTimes<T extends { sentAt: number }>(m: T): T {
  return { ...m, sentAt: toMillis(m.sentAt) };
}

function fileTimes<T extends { createdAt: number; updatedAt: number }>(f: T): T {
  return { ...f, createdAt: toMillis(f.createdAt), updatedAt: toMillis(f.updatedAt) };
}

function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : [];
}

/** A reply as it comes off the wire: any list may be null, any field absent. */
type Wire = any;

function uploadReply(r: Wire): UploadReply {
  const out: UploadReply = {};
  if (r?.file) out.file = fileTimes(r.file);
  if (r?.duplicate) out.duplicate = fileTimes(r.duplicate);
  return out;
}

/**
 * The routes whose replies `call` tidies before handing them on: times to
 * milliseconds, null lists to empty ones, totals no smaller than what came back.
 */
const replyFixes: { [P in Route]?: (reply: Wire, req: Req<P>) => Res<P> } = {
  "/joinStatus": (r) => r ?? { status: "none" },
  "/pendingDeviceRequests": (r) => ({ requests: list(r?.requests) }),
  "/accounts": (r) => list(r),
  "/importMail": (r) => ({ ...r, reasons: list(r?.reasons), folders: list(r?.folders) }),
  "/restoreToIMAP": (r) => ({ ...r, reasons: list(r?.reasons), mailboxes: list(r?.mailboxes) }),
  "/mailFolders": (r) => list(r),
  "/folderCounts": (r) => {
    const byAccount: Record<string, Record<string, number>> = {};
    for (const [account, counts] of Object.entries<Record<string, number> | null>(r?.byAccount ?? {})) {
      byAccount[account] = counts ?? {};
    }
    return { counts: r?.counts ?? {}, byAccount };
  },
  "/messages": (r) => list<MessageRecord>(r).map(messageTimes),
  "/message": (r) => messageTimes(r),
  "/messageBody": (r) => ({ ...r, date: toMillis(r.date), attachments: list(r.attachments), to: list(r.to), cc: list(r.cc) }),
  "/search": (r, req) => {
    const messages = list<MessageRecord>(r?.messages).map(messageTimes);
    const capped = r?.totalCapped === true;
    const seen = (req.Offset ?? 0) + messages.length + (capped && messages.length === req.Limit ? 1 : 0);
    return { messages, total: Math.max(r?.total ?? 0, seen), capped };
  },
  "/conversation": (r) => ({ messages: list<MessageRecord>(r?.messages).map(messageTimes) }),
  "/conversations": (r, req) => {
    const conversations = list<ConversationRecord>(r?.conversations).map((c) => ({
      ...messageTimes(c),
      count: c.count ?? 1,
      senders: list<string>(c.senders),
    }));
    return { conversations, total: Math.max(r?.total ?? 0, (req.Offset ?? 0) + conversations.length) };
  },
  "/trash": (r) => {
    const messages = list<MessageRecord>(r?.messages).map((m) => ({
      ...messageTimes(m),
      deletedAt: toMillis(m.deletedAt ?? 0),
      eraseAt: toMillis(m.eraseAt ?? 0),
    }));
    return {
      messages,
      files: list<FileRecord>(r?.files).map((f) => ({ ...fileTimes(f), deletedAt: toMillis(f.deletedAt ?? 0) })),
      messagesTotal: Math.max(r?.messagesTotal ?? 0, messages.length),
    };
  },
  "/fileFolders": (r) => list(r),
  "/files": (r) => list<FileRecord>(r).map(fileTimes),
  "/uploadFile": uploadReply,
  "/retentionAudit": (r) => list(r),
  "/devices": (r) => ({
    thisDevice: r?.thisDevice ?? "",
    devices: list<DeviceEntry>(r?.devices).map((d) => ({ ...d, linkedAt: toMillis(d.linkedAt ?? 0) })),
  }),
  "/recoveryPdf": (r) => ({ path: r.path, opened: r.opened !== false }),
};

/** The address of a sender domain's icon, served by the program. */
export function faviconUrl(domain: string): string {
  return "/favicon?domain=" + encodeURIComponent(domain);
}

/** Converts a rule of the screens to the snake-case record the program takes. */
export function ruleWire(rule: RetentionRule): RuleWire {
  return {
    rule_id: rule.ruleId,
    name: rule.name,
    enabled: rule.enabled,
    max_age_days: rule.maxAgeDays,
    sender_kind: rule.senderKind,
    sender_value: rule.senderValue,
    folders: rule.folders,
  };
}

/** Splits a phrase on runs of white space, lower-cased. */
function phraseWords(phrase: string): string[] {
  const trimmed = phrase.trim();
  return trimmed === "" ? [] : trimmed.split(/\s+/).map((w) => w.toLowerCase());
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

/** POSTs raw bytes through XMLHttpRequest, telling `onProgress` the fraction sent; answers status and text. */
function sendWithProgress(
  url: string,
  data: ArrayBuffer | Uint8Array<ArrayBuffer>,
  onProgress: (fraction: number) => void,
): Promise<{ ok: boolean; status: number; text: () => Promise<string> }> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      const body = xhr.responseText;
      resolve({ ok: xhr.status >= 200 && xhr.status < 300, status: xhr.status, text: async () => body });
    };
    xhr.onerror = () => reject(new Error("/uploadFileStream: the request failed"));
    xhr.onabort = () => reject(new Error("/uploadFileStream: the request was cancelled"));
    xhr.send(data);
  });
}

export class ApiClient implements Api {
  private readonly base: string;
  private readonly fetchFn: FetchFn;
  private recoveryPhrase = "";

  constructor(base = "", fetchFn?: FetchFn) {
    this.base = base;
    this.fetchFn = fetchFn ?? ((input, init) => fetch(input, init));
  }

  /** Posts `body` as JSON to `path`; resolves to the (tidied) reply, or undefined for an empty one. */
  async call<P extends Route>(path: P, body: Req<P>): Promise<Res<P>> {
    const res = await this.fetchFn(this.base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw parseApiError(path, res.status, text);
    const reply: Wire = text === "" ? undefined : JSON.parse(text);
    const fix = replyFixes[path] as ((reply: Wire, req: Req<P>) => Res<P>) | undefined;
    return fix ? fix(reply, body) : reply;
  }

  /** Onboards, and keeps the recovery phrase for `confirmRecoveryWords`. */
  async onboard(email: string, password: string): Promise<Res<"/onboard">> {
    const r = await this.call("/onboard", { Email: email, Password: password });
    this.recoveryPhrase = r?.recoveryPhrase ?? "";
    return r;
  }

  /**
   * Checks two words typed by the user against the phrase remembered from the
   * last onboard call. `positions` are zero-based. Nothing is sent anywhere.
   */
  confirmRecoveryWords(words: string[], positions: number[]): boolean {
    const phrase = phraseWords(this.recoveryPhrase);
    if (words.length !== positions.length || positions.length === 0) return false;
    return positions.every((pos, i) => {
      const expected = phrase[pos];
      return expected !== undefined && words[i].trim().toLowerCase() === expected;
    });
  }

  /**
   * POST /uploadFileStream: stores a file from its raw bytes (see StreamedUploadRequest):
   * the program hashes, seals and uploads the body as it arrives, so large files need no
   * Base64 text and no copies in memory. Same reply as /uploadFile. `data` must be an
   * ArrayBuffer or a Uint8Array (read a File with `await file.arrayBuffer()`), never the
   * File itself. With `onProgress` (and a page that has XMLHttpRequest) the body goes out
   * through XMLHttpRequest, whose upload events tell the fraction sent; fetch cannot.
   */
  async uploadFileStream(
    folder: string,
    name: string,
    mime: string,
    data: ArrayBuffer | Uint8Array<ArrayBuffer>,
    force: boolean,
    onProgress?: (fraction: number) => void,
  ): Promise<UploadReply> {
    const q: StreamedUploadRequest = {
      FolderUuid: folder,
      Name: name,
      Mime: mime,
      Force: force === true ? "true" : "false",
      Size: String(data.byteLength),
    };
    const url = this.base + "/uploadFileStream?" + new URLSearchParams({ ...q }).toString();
    const res =
      onProgress && typeof XMLHttpRequest !== "undefined"
        ? await sendWithProgress(url, data, onProgress)
        : await this.fetchFn(url, {
            method: "POST",
            headers: { "Content-Type": "application/octet-stream" },
            body: data,
          });
    const text = await res.text();
    if (!res.ok) throw parseApiError("/uploadFileStream", res.status, text);
    let reply: Wire;
    try {
      reply = text === "" ? undefined : JSON.parse(text);
    } catch {
      reply = undefined;
    }
    return uploadReply(reply);
  }
}

let instance: ApiClient | undefined;

/** The page's one client, created on first use against the page's own origin. */
export function api(): ApiClient {
  instance ??= new ApiClient("");
  return instance;
}

/** The text a screen shows for a failure; `fallback` for values that carry no text. */
export function errorText(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return fallback;
}
