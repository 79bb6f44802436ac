// The one client of the program's local API. Every call is a POST with a JSON
// text body to the page's own origin; bodies are always strings, never Blob or
// File objects (the window's request handler cannot take those).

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
  /** When the last archiving run (automatic or not) ended, in ms; absent before any. */
  lastRunAt?: number;
  /** Messages newly archived by that run. */
  lastRunArchived?: number;
  /** Set while the server's data fails verification: the text of the failure. */
  verificationError?: string;
  /** The last archiving run's failure; "" after a success. */
  lastError?: string;
  /** "paused" when the provider limits the account for now, "error" for other failures. */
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
  [key: string]: unknown;
}

export interface MailFolder {
  uuid: string;
  accountId: string;
  parentUuid: string;
  name: string;
}

export interface FolderCounts {
  total: Record<string, number>;
  byAccount: Record<string, Record<string, number>>;
}

export interface MessageRecord {
  uuid: string;
  accountUuid: string;
  folderUuid: string;
  subject: string;
  sender: string;
  snippet: string;
  sentAt: number;
  size: number;
  hasAttachment: boolean;
  folderPath?: string;
  /** In the recycle bin: when it was deleted (0: not known), ms. */
  deletedAt?: number;
  /** In the recycle bin: when retention erases it (0: only the user does), ms. */
  eraseAt?: number;
  [key: string]: unknown;
}

export interface Attachment {
  index: number;
  filename: string;
  mime: string;
  size: number;
}

export interface MessageBody {
  text: string;
  html: string;
  /** The mailboxes of To and Cc as written ("Name <addr>"). */
  to?: string[];
  cc?: string[];
  date: number;
  attachments: Attachment[];
  [key: string]: unknown;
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
  createdAt: number;
  updatedAt: number;
  folderPath?: string;
  /** In the recycle bin: when it was deleted (0: not known), ms. */
  deletedAt?: number;
  [key: string]: unknown;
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

/** The address of a sender domain's icon, served by the program. */
export function faviconUrl(domain: string): string {
  return "/favicon?domain=" + encodeURIComponent(domain);
}

/** Converts a rule of the screens to the snake-case record the program takes. */
export function ruleWire(rule: RetentionRule): Record<string, unknown> {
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

export class ApiClient {
  private readonly base: string;
  private readonly fetchFn: FetchFn;
  private recoveryPhrase = "";

  constructor(base = "", fetchFn?: FetchFn) {
    this.base = base;
    this.fetchFn = fetchFn ?? ((input, init) => fetch(input, init));
  }

  /** Posts `body` as JSON to `path`; resolves to the parsed reply or undefined for an empty one. */
  async request<T = unknown>(path: string, body: object = {}): Promise<T> {
    const res = await this.fetchFn(this.base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) {
      let message = `${path}: HTTP ${res.status}`;
      let code: string | undefined;
      try {
        const data: unknown = JSON.parse(await res.text());
        if (data && typeof data === "object") {
          const rec = data as { error?: unknown; code?: unknown };
          if (typeof rec.error === "string" && rec.error !== "") message = rec.error;
          if (typeof rec.code === "string" && rec.code !== "") code = rec.code;
        }
      } catch {
        // A body that is not JSON keeps the path-and-status message.
      }
      throw new ApiError(message, res.status, code);
    }
    const text = await res.text();
    return (text === "" ? undefined : JSON.parse(text)) as T;
  }

  status(): Promise<Status> {
    return this.request<Status>("/status");
  }

  /** `remembered` is false when this device could not keep the archive (no keyring). */
  async onboard(email: string, password: string): Promise<{ recoveryPhrase: string; remembered?: boolean }> {
    const r = await this.request<{ recoveryPhrase: string; remembered?: boolean }>("/onboard", { Email: email, Password: password });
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

  async unlock(email: string, password: string): Promise<boolean> {
    const r = await this.request<{ pending?: boolean }>("/unlock", { Email: email, Password: password });
    return r?.pending === true;
  }

  async recoverWithPhrase(email: string, phrase: string): Promise<void> {
    await this.request("/recoverWithPhrase", { Email: email, Phrase: phrase });
  }

  async resetPassword(password: string): Promise<boolean> {
    const r = await this.request<{ pending?: boolean }>("/resetPassword", { Password: password });
    return r?.pending === true;
  }

  async joinStatus(): Promise<JoinStatus> {
    return (await this.request<JoinStatus>("/joinStatus")) ?? { status: "none" };
  }

  async joinCancel(): Promise<void> {
    await this.request("/joinCancel");
  }

  async pendingDeviceRequests(): Promise<DeviceRequest[]> {
    const r = await this.request<{ requests?: DeviceRequest[] | null }>("/pendingDeviceRequests");
    return list(r?.requests);
  }

  async respondDeviceRequest(id: string, approve: boolean): Promise<void> {
    await this.request("/respondDeviceRequest", { RequestId: id, Approve: approve });
  }

  detectProvider(email: string): Promise<ProviderInfo> {
    return this.request<ProviderInfo>("/detectProvider", { Email: email });
  }

  async accounts(): Promise<Account[]> {
    return list(await this.request<Account[] | null>("/accounts"));
  }

  async connectAccount(email: string, name: string, password: string): Promise<string> {
    const r = await this.request<{ uuid: string }>("/connectAccount", { Email: email, DisplayName: name, Password: password });
    return r.uuid;
  }

  async updateAccountPassword(id: string, password: string): Promise<void> {
    await this.request("/updateAccountPassword", { AccountUuid: id, Password: password });
  }

  async removeAccount(id: string): Promise<void> {
    await this.request("/removeAccount", { AccountUuid: id });
  }

  async deleteAccount(id: string, erase: boolean): Promise<void> {
    await this.request("/deleteAccount", { AccountUuid: id, EraseArchive: erase });
  }

  async syncAccount(id: string): Promise<number> {
    return (await this.request<{ count: number }>("/syncAccount", { AccountUuid: id })).count;
  }

  /** Imports an mbox file, an exported `.mbox` folder, a Maildir tree or a folder of
   * `.eml` files; into an account of its own unless `accountUuid` is given. */
  async importMail(path: string, accountUuid?: string): Promise<ImportReport> {
    const body: Record<string, unknown> = { Path: path };
    if (accountUuid) body.AccountUuid = accountUuid;
    const r = await this.request<ImportReport>("/importMail", body);
    return { ...r, reasons: r.reasons ?? [], folders: r.folders ?? [] };
  }

  /** Exports a folder (or a whole account, or everything) as one mbox file in the
   * save location; returns the path written and the number of messages. */
  async exportMail(sel: { folderUuid?: string; accountUuid?: string; name?: string }): Promise<{
    path: string;
    count: number;
  }> {
    const body: Record<string, unknown> = {};
    if (sel.folderUuid) body.FolderUuid = sel.folderUuid;
    if (sel.accountUuid) body.AccountUuid = sel.accountUuid;
    if (sel.name) body.Name = sel.name;
    return this.request<{ path: string; count: number }>("/exportMail", body);
  }

  async syncAll(): Promise<number> {
    return (await this.request<{ count: number }>("/syncAll")).count;
  }

  async mailFolders(id: string): Promise<MailFolder[]> {
    return list(await this.request<MailFolder[] | null>("/mailFolders", { AccountUuid: id }));
  }

  /** Live messages per folder: in all, and per account (accounts' mailboxes of one name share a folder). */
  async folderCounts(): Promise<FolderCounts> {
    const r = await this.request<{
      counts?: Record<string, number> | null;
      byAccount?: Record<string, Record<string, number> | null> | null;
    }>("/folderCounts");
    const byAccount: Record<string, Record<string, number>> = {};
    for (const [account, counts] of Object.entries(r?.byAccount ?? {})) byAccount[account] = counts ?? {};
    return { total: r?.counts ?? {}, byAccount };
  }

  /** A folder's newest messages; with `account`, only that account's mailbox of this name. */
  async messages(folder: string, limit: number, offset: number, account?: string | null): Promise<MessageRecord[]> {
    const req: Record<string, unknown> = { FolderUuid: folder, Limit: limit, Offset: offset };
    if (account) req.AccountUuid = account;
    const r = await this.request<MessageRecord[] | null>("/messages", req);
    return list(r).map(messageTimes);
  }

  /** The row at which a folder's list (newest first) reaches `at` (milliseconds). */
  async messageOffset(folder: string, at: number, account?: string | null): Promise<number> {
    const req: Record<string, unknown> = { FolderUuid: folder, At: Math.floor(at / 1000) };
    if (account) req.AccountUuid = account;
    return (await this.request<{ offset?: number }>("/messageOffset", req))?.offset ?? 0;
  }

  async message(id: string): Promise<MessageRecord> {
    return messageTimes(await this.request<MessageRecord>("/message", { Uuid: id }));
  }

  async messageBody(id: string): Promise<MessageBody> {
    const r = await this.request<MessageBody>("/messageBody", { Uuid: id });
    return { ...r, date: toMillis(r.date), attachments: list(r.attachments), to: list(r.to), cc: list(r.cc) };
  }

  async openMessageEml(id: string): Promise<void> {
    await this.request("/openMessageEml", { Uuid: id });
  }

  async saveMessageEml(id: string, name: string): Promise<string> {
    return (await this.request<{ path: string }>("/saveMessageEml", { Uuid: id, Name: name })).path;
  }

  async openAttachment(id: string, index: number): Promise<OpenResult> {
    return await this.request<OpenResult>("/openAttachment", { Uuid: id, Index: index });
  }

  async moveMessage(id: string, folder: string): Promise<void> {
    await this.request("/moveMessage", { Uuid: id, FolderUuid: folder });
  }

  async deleteMessage(id: string): Promise<void> {
    await this.request("/deleteMessage", { Uuid: id });
  }

  /** The most recently deleted emails (at most 200), every deleted file, and how many emails the bin holds. */
  async trash(): Promise<{ messages: MessageRecord[]; files: FileRecord[]; messagesTotal: number }> {
    const r = await this.request<{ messages?: MessageRecord[] | null; files?: FileRecord[] | null; messagesTotal?: number }>("/trash");
    const messages = list(r?.messages).map((m) => ({
      ...messageTimes(m),
      deletedAt: toMillis(m.deletedAt ?? 0),
      eraseAt: toMillis(m.eraseAt ?? 0),
    }));
    const files = list(r?.files).map((f) => ({ ...fileTimes(f), deletedAt: toMillis(f.deletedAt ?? 0) }));
    return { messages, files, messagesTotal: Math.max(r?.messagesTotal ?? 0, messages.length) };
  }

  /** Erases everything in the recycle bin for good. */
  async emptyBin(): Promise<{ messages: number; files: number }> {
    return this.request<{ messages: number; files: number }>("/emptyBin", { Confirm: true });
  }

  async restoreMessage(id: string): Promise<void> {
    await this.request("/restoreMessage", { Uuid: id });
  }

  async restoreFile(id: string): Promise<void> {
    await this.request("/restoreFile", { Uuid: id });
  }

  async purgeMessage(id: string): Promise<void> {
    await this.request("/purgeMessage", { Uuid: id });
  }

  async purgeFile(id: string): Promise<void> {
    await this.request("/purgeFile", { Uuid: id });
  }

  /** One page of the messages matching what the user typed, newest first, with the number of all matches. */
  async search(query: string, offset = 0, limit = 100): Promise<{ messages: MessageRecord[]; total: number }> {
    const r = await this.request<{ messages?: MessageRecord[] | null; total?: number } | null>("/search", {
      Query: query,
      Offset: offset,
      Limit: limit,
    });
    const messages = list(r?.messages).map(messageTimes);
    return { messages, total: Math.max(r?.total ?? 0, offset + messages.length) };
  }

  async fileFolders(): Promise<FileFolder[]> {
    return list(await this.request<FileFolder[] | null>("/fileFolders"));
  }

  async files(folder: string): Promise<FileRecord[]> {
    return list(await this.request<FileRecord[] | null>("/files", { FolderUuid: folder })).map(fileTimes);
  }

  async createFolder(parent: string, name: string): Promise<string> {
    return (await this.request<{ uuid: string }>("/createFolder", { ParentUuid: parent, Name: name })).uuid;
  }

  /** `data` is the file's contents in Base64 (see dataUrlBase64). */
  async uploadFile(
    folder: string,
    name: string,
    mime: string,
    data: string,
    force: boolean,
  ): Promise<{ file?: FileRecord; duplicate?: FileRecord }> {
    const r = await this.request<{ file?: FileRecord | null; duplicate?: FileRecord | null }>("/uploadFile", {
      FolderUuid: folder,
      Name: name,
      Mime: mime,
      DataB64: data,
      Force: force === true,
    });
    const out: { file?: FileRecord; duplicate?: FileRecord } = {};
    if (r?.file) out.file = fileTimes(r.file);
    if (r?.duplicate) out.duplicate = fileTimes(r.duplicate);
    return out;
  }

  /**
   * Stores a file from its raw bytes (see StreamedUploadRequest): the program hashes,
   * seals and uploads the body as it arrives, so large files need no Base64 text and no
   * copies in memory. Same reply as uploadFile. `data` must be an ArrayBuffer or a
   * Uint8Array (read a File with `await file.arrayBuffer()`), never the File itself.
   * With `onProgress` (and a page that has XMLHttpRequest) the body goes out through
   * XMLHttpRequest, whose upload events tell the fraction sent; fetch cannot.
   */
  async uploadFileStream(
    folder: string,
    name: string,
    mime: string,
    data: ArrayBuffer | Uint8Array<ArrayBuffer>,
    force: boolean,
    onProgress?: (fraction: number) => void,
  ): Promise<{ file?: FileRecord; duplicate?: FileRecord }> {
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
    let reply: { file?: FileRecord | null; duplicate?: FileRecord | null; error?: string } | undefined;
    try {
      reply = text === "" ? undefined : JSON.parse(text);
    } catch {
      reply = undefined;
    }
    if (!res.ok) throw new ApiError(reply?.error || `/uploadFileStream: HTTP ${res.status}`, res.status);
    const out: { file?: FileRecord; duplicate?: FileRecord } = {};
    if (reply?.file) out.file = fileTimes(reply.file);
    if (reply?.duplicate) out.duplicate = fileTimes(reply.duplicate);
    return out;
  }

  async openFile(id: string, name: string): Promise<OpenResult> {
    return await this.request<OpenResult>("/openFile", { Uuid: id, Name: name });
  }

  async saveFile(id: string, name: string): Promise<string> {
    return (await this.request<{ path: string }>("/saveFile", { Uuid: id, Name: name })).path;
  }

  async moveFile(id: string, folder: string, name?: string): Promise<void> {
    await this.request("/moveFile", { Uuid: id, FolderUuid: folder, Name: name ?? "" });
  }

  async deleteFile(id: string): Promise<void> {
    await this.request("/deleteFile", { Uuid: id });
  }

  async deleteFolder(id: string): Promise<void> {
    await this.request("/deleteFolder", { Uuid: id });
  }

  purgeSettings(): Promise<{ enabled: boolean; olderThanDays: number }> {
    return this.request("/purgeSettings");
  }

  async setPurgeSettings(enabled: boolean, days: number): Promise<void> {
    await this.request("/setPurgeSettings", { Enabled: enabled, OlderThanDays: days });
  }

  purgeDryRun(days: number): Promise<{
    count: number;
    freedBytes: number;
    byMailbox: Record<string, number>;
    bytesByMailbox: Record<string, number>;
  }> {
    return this.request("/purgeDryRun", { OlderThanDays: days });
  }

  purgeRun(days: number): Promise<{ moved: number; skipped: number; freedBytes: number }> {
    // Mail leaves the provider's mailboxes: the request says so explicitly.
    return this.request("/purgeRun", { OlderThanDays: days, Confirm: true });
  }

  retentionRules(): Promise<{ rules: unknown; graceDays: number }> {
    return this.request("/retentionRules");
  }

  async setRetentionRule(rule: RetentionRule, applyNow: boolean): Promise<void> {
    await this.request("/setRetentionRule", { ...ruleWire(rule), apply_now: applyNow });
  }

  async deleteRetentionRule(id: string): Promise<void> {
    await this.request("/deleteRetentionRule", { RuleId: id });
  }

  async setRetentionConfig(days: number): Promise<void> {
    await this.request("/setRetentionConfig", { GraceDays: days });
  }

  retentionPreview(rule: RetentionRule): Promise<Record<string, unknown>> {
    return this.request("/retentionPreview", ruleWire(rule));
  }

  exportMatches(
    rule: RetentionRule,
  ): Promise<{ count: number; path: string; skipped?: number; skippedIds?: string[] }> {
    return this.request("/exportMatches", ruleWire(rule));
  }

  async retentionAudit(): Promise<unknown[]> {
    return list(await this.request<unknown[] | null>("/retentionAudit"));
  }

  async detectLocale(): Promise<string> {
    return (await this.request<{ locale: string }>("/detectLocale")).locale;
  }

  /** Saves the recovery sheet and tries to open it; `opened` is false when the desktop could not show it. */
  async downloadRecoveryPdf(phrase: string, locale: string, email = ""): Promise<{ path: string; opened: boolean }> {
    const reply = await this.request<{ path: string; opened?: boolean }>("/recoveryPdf", { Phrase: phrase, Locale: locale, Email: email });
    return { path: reply.path, opened: reply.opened !== false };
  }

  /** Saves an attachment in the Downloads folder (never over an existing file); answers its path. */
  async saveAttachment(id: string, index: number): Promise<string> {
    return (await this.request<{ path: string }>("/saveAttachment", { Uuid: id, Index: index })).path;
  }

  /** Tells the program the interface's language, for its texts outside the page (the tray menu). */
  async interfaceLanguage(locale: string): Promise<void> {
    await this.request("/interfaceLanguage", { Locale: locale });
  }

  /** Ends the unlocked session on this device; the password (or phrase) opens it again. */
  async lock(): Promise<void> {
    await this.request("/lock");
  }

  async lockSettings(): Promise<{ askAtStart: boolean }> {
    return this.request<{ askAtStart: boolean }>("/lockSettings");
  }

  async setLockSettings(askAtStart: boolean): Promise<{ askAtStart: boolean }> {
    return this.request<{ askAtStart: boolean }>("/setLockSettings", { AskAtStart: askAtStart });
  }

  /** The archive's devices as this device knows them; `thisDevice` marks this one. */
  async devices(): Promise<DeviceList> {
    const r = await this.request<DeviceList>("/devices");
    return { ...r, devices: list(r?.devices).map((d) => ({ ...d, linkedAt: toMillis(d.linkedAt ?? 0) })) };
  }

  /** Removes another device: the server refuses it from now on and every device stops trusting it. */
  async removeDevice(deviceId: string): Promise<void> {
    await this.request("/removeDevice", { DeviceId: deviceId });
  }

  /** Changes the archive password while unlocked; the other devices ask for the new one once. */
  async changePassword(oldPassword: string, password: string): Promise<void> {
    await this.request("/changePassword", { OldPassword: oldPassword, Password: password });
  }

  /** Opens a file this program saved. */
  async openSaved(path: string): Promise<OpenResult> {
    return await this.request<OpenResult>("/openSaved", { Path: path });
  }

  /** Shows a file this program saved in the desktop's file manager. */
  async showInFolder(path: string): Promise<void> {
    await this.request("/showInFolder", { Path: path });
  }

  async reset(): Promise<void> {
    // The local API forgets the archive only on an explicit confirmation.
    await this.request("/reset", { Confirm: true });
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
