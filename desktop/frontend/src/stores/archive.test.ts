import { describe, expect, it, vi } from "vitest";
import type { Account, Api, ConversationRecord, FileFolder, FileRecord, MailFolder, MessageRecord, OpenResult, UploadReply } from "../lib/api";
import { ok, routeApi } from "../test/routes";
import { createFilesStore, fileUploader, STREAM_UPLOAD_BYTES, type UploadSource } from "./files";
import { createMailStore, FOLDER_PAGE, LIST_MODE_KEY } from "./mail";

const account = (uuid: string) => ({ uuid, email: `${uuid}@example.org`, displayName: uuid }) as Account;
const folder = (accountId: string, name: string): MailFolder => ({ uuid: `${accountId}:${name}`, accountId, parentUuid: "", name });
const msg = (uuid: string): MessageRecord => ({ uuid }) as MessageRecord;
const range = (n: number, prefix = "m") => Array.from({ length: n }, (_, i) => msg(`${prefix}${i}`));

/** A promise with its resolver, for replies that arrive when the test says. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

/** The mail routes' stand-ins, one mock per route, called with the request's fields in order. */
interface MailFake {
  accounts: () => Promise<Account[]>;
  mailFolders: (account: string) => Promise<MailFolder[]>;
  folderCounts: () => Promise<{ counts: Record<string, number>; byAccount: Record<string, Record<string, number>> }>;
  messages: (folder: string, limit: number, offset: number, account: string | null) => Promise<MessageRecord[]>;
  search: (query: string, offset: number, limit: number) => Promise<{ messages: MessageRecord[]; total: number }>;
  conversations: (folder: string, limit: number, offset: number, account: string | null) => Promise<{ conversations: ConversationRecord[]; total: number }>;
  moveMessage: (id: string, folder: string) => Promise<void>;
  deleteMessage: (id: string) => Promise<void>;
  restoreMessage: (id: string) => Promise<void>;
  syncAll: () => Promise<number>;
}

function mailClient(over: Partial<MailFake> = {}): MailFake & Api {
  const fake: MailFake = {
    accounts: vi.fn(async () => [account("a1"), account("a2")]),
    mailFolders: vi.fn(async (id: string) => (id === "a1" ? [folder("a1", "Work"), folder("a1", "Inbox")] : [folder("a2", "Inbox")])),
    folderCounts: vi.fn(async () => ({ counts: { "a1:Inbox": 3 }, byAccount: { a1: { "a1:Inbox": 3 } } })),
    messages: vi.fn(async () => range(3)),
    search: vi.fn(async () => ({ messages: [msg("s1")], total: 1 })),
    conversations: vi.fn(async () => ({ conversations: [], total: 0 })),
    moveMessage: vi.fn(async () => {}),
    deleteMessage: vi.fn(async () => {}),
    restoreMessage: vi.fn(async () => {}),
    syncAll: vi.fn(async () => 0),
    ...over,
  };
  const api = routeApi({
    "/accounts": () => fake.accounts(),
    "/mailFolders": (b) => fake.mailFolders(b.AccountUuid),
    "/folderCounts": () => fake.folderCounts(),
    "/messages": (b) => fake.messages(b.FolderUuid, b.Limit, b.Offset, b.AccountUuid ?? null),
    "/search": (b) => fake.search(b.Query, b.Offset, b.Limit),
    "/conversations": (b) => fake.conversations(b.FolderUuid, b.Limit, b.Offset, b.AccountUuid ?? null),
    "/moveMessage": async (b) => (await fake.moveMessage(b.Uuid, b.FolderUuid), ok),
    "/deleteMessage": async (b) => (await fake.deleteMessage(b.Uuid), ok),
    "/restoreMessage": async (b) => (await fake.restoreMessage(b.Uuid), ok),
    "/syncAll": async () => ({ count: await fake.syncAll(), missing: 0 }),
  });
  return Object.assign(fake, api);
}

describe("mail store: loading accounts", () => {
  it.each([
    ["the folder named Inbox", [folder("a1", "Work"), folder("a1", "Inbox")], "a1:Inbox"],
    ["the mail server's INBOX", [folder("a1", "Archive"), folder("a1", "INBOX"), folder("a1", "Sent")], "a1:INBOX"],
    ["else the first folder", [folder("a1", "Work"), folder("a1", "INBOX ")], "a1:Work"],
    ["nothing without folders", [], null],
  ])("selects %s of the first account", async (_name, folders, selected) => {
    const client = mailClient({ mailFolders: vi.fn(async (id: string) => (id === "a1" ? folders : [folder("a2", "Inbox")])) });
    const store = createMailStore(client);
    await store.getState().loadAccounts();
    expect(store.getState()).toMatchObject({ accountsLoaded: true, selectedFolderUuid: selected });
    expect(store.getState().foldersByAccount.a2).toEqual([folder("a2", "Inbox")]);
  });

  it("keeps a chosen folder and treats failed counts as none", async () => {
    const client = mailClient({ folderCounts: vi.fn(async () => Promise.reject(new Error("counts down"))) });
    const store = createMailStore(client);
    await store.getState().selectFolder("a2:Inbox");
    await store.getState().loadAccounts();
    expect(store.getState()).toMatchObject({ selectedFolderUuid: "a2:Inbox", folderCounts: {}, error: "" });
  });

  it("moves a default pick to the inbox once it arrives, never a folder the user chose", async () => {
    let folders = [folder("a1", "Archive")];
    const client = mailClient({ mailFolders: vi.fn(async (id: string) => (id === "a1" ? folders : [])) });
    const store = createMailStore(client);
    await store.getState().loadAccounts();
    expect(store.getState().selectedFolderUuid).toBe("a1:Archive");
    folders = [folder("a1", "Archive"), folder("a1", "INBOX"), folder("a1", "Sent")];
    await store.getState().loadAccounts();
    expect(store.getState().selectedFolderUuid).toBe("a1:INBOX");
    await store.getState().selectFolder("a1:Sent");
    folders = [folder("a1", "Inbox"), ...folders];
    await store.getState().loadAccounts();
    expect(store.getState().selectedFolderUuid).toBe("a1:Sent");
  });

  it("keeps two accounts' mailboxes of the same name apart", async () => {
    // The mail server's folder names are the folder keys, so both accounts' INBOX is "INBOX".
    const shared = (accountId: string, name: string): MailFolder => ({ uuid: name, accountId, parentUuid: "", name });
    const client = mailClient({
      mailFolders: vi.fn(async (id: string) => [shared(id, "INBOX"), shared(id, id === "a1" ? "Sent" : "Work")]),
      folderCounts: vi.fn(async () => ({
        counts: { INBOX: 5, Sent: 1, Work: 2 },
        byAccount: { a1: { INBOX: 3, Sent: 1 }, a2: { INBOX: 2, Work: 2 } },
      })),
    });
    const store = createMailStore(client);
    await store.getState().loadAccounts();
    expect(store.getState()).toMatchObject({ selectedFolderUuid: "INBOX", selectedAccountUuid: "a1" });
    expect(client.messages).toHaveBeenLastCalledWith("INBOX", 200, 0, "a1");
    expect(store.getState().accountFolderCounts).toEqual({ a1: { INBOX: 3, Sent: 1 }, a2: { INBOX: 2, Work: 2 } });
    await store.getState().selectFolder("INBOX", false, "a2");
    expect(client.messages).toHaveBeenLastCalledWith("INBOX", 200, 0, "a2");
    await store.getState().reloadMessages();
    expect(client.messages).toHaveBeenLastCalledWith("INBOX", 200, 0, "a2");
    // A later load keeps the user's pick of the second account's inbox.
    await store.getState().loadAccounts();
    expect(store.getState()).toMatchObject({ selectedFolderUuid: "INBOX", selectedAccountUuid: "a2" });
  });

  it("marks the load finished with the error when accounts fail", async () => {
    const store = createMailStore(mailClient({ accounts: vi.fn(async () => Promise.reject(new Error("archive is locked"))) }));
    await store.getState().loadAccounts();
    expect(store.getState()).toMatchObject({ accountsLoaded: true, error: "archive is locked", accounts: [] });
  });
});

describe("mail store: folder list", () => {
  // A folder of `size` messages m0 (newest) .. m<size-1>, answered a page at a time.
  const bigFolder = (size: () => number) =>
    mailClient({
      folderCounts: vi.fn(async () => ({ counts: { "a1:Inbox": size() }, byAccount: {} })),
      messages: vi.fn(async (_f: string, limit: number, offset: number) => range(size()).slice(offset, offset + limit)),
    });

  it.each([
    ["the first page", 0, 0, "m0"],
    ["a middle page", 500, 450, "m450"],
    ["the last page", 999, 800, "m800"],
  ])("holds one window of a large folder: %s", async (_name, index, start, first) => {
    const client = bigFolder(() => 1000);
    const store = createMailStore(client);
    await store.getState().loadAccounts();
    await store.getState().selectFolder("a1:Inbox");
    expect(client.messages).toHaveBeenLastCalledWith("a1:Inbox", FOLDER_PAGE, 0, null);
    expect(store.getState()).toMatchObject({ messagesTotal: 1000, messagesStart: 0, messagesLoading: false });
    store.getState().selectMessage("m3");
    await store.getState().loadAround(index);
    const s = store.getState();
    expect(client.messages).toHaveBeenLastCalledWith("a1:Inbox", FOLDER_PAGE, start, null);
    expect(s.messagesStart).toBe(start);
    expect(s.messages).toHaveLength(FOLDER_PAGE); // bounded, whatever the folder's size
    expect(s.messages[0].uuid).toBe(first);
    expect(s.messagesTotal).toBe(1000);
    expect(s.selectedMessageUuid).toBe("m3"); // kept across page loads
  });

  it("follows a folder that shrinks while the user is scrolled down", async () => {
    let size = 1000;
    const client = bigFolder(() => size);
    const store = createMailStore(client);
    await store.getState().loadAccounts();
    await store.getState().selectFolder("a1:Inbox");
    await store.getState().loadAround(900);
    expect(store.getState().messagesStart).toBe(800);
    size = 850; // a retention rule binned 150 meanwhile
    await store.getState().reloadMessages();
    expect(store.getState()).toMatchObject({ messagesStart: 800, messagesTotal: 850 });
    expect(store.getState().messages).toHaveLength(50);
    size = 100; // and then most of the folder
    await store.getState().reloadMessages();
    expect(store.getState()).toMatchObject({ messagesStart: 0, messagesTotal: 100 });
    expect(store.getState().messages).toHaveLength(100);
  });

  it.each([
    ["keeps a selected message that is still there", range(3), "m1", "m1"],
    ["clears a selected message that left", [msg("m0"), msg("m2")], "m1", null],
  ])("a reload %s", async (_name, reply, selected, after) => {
    let next = range(3);
    const client = mailClient({ messages: vi.fn(async () => next) });
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    store.getState().selectMessage(selected);
    next = reply;
    await store.getState().reloadMessages();
    expect(store.getState().messages.map((m) => m.uuid)).toEqual(reply.map((m) => m.uuid));
    expect(store.getState().selectedMessageUuid).toBe(after);
  });

  it("drops a reload reply when the folder changed meanwhile", async () => {
    const slow = deferred<MessageRecord[]>();
    const replies = [async () => range(2, "old"), () => slow.promise, async () => range(1, "other")];
    const client = mailClient({ messages: vi.fn(() => replies.shift()!()) });
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    const reload = store.getState().reloadMessages();
    await store.getState().selectFolder("a1:Work");
    slow.resolve(range(5, "stale"));
    await reload;
    expect(store.getState()).toMatchObject({ selectedFolderUuid: "a1:Work", messages: [msg("other0")] });
  });

  it("does not reload the folder while searching", async () => {
    const client = mailClient();
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    await store.getState().runSearch("report");
    await store.getState().reloadMessages();
    expect(client.messages).toHaveBeenCalledTimes(1);
    expect(store.getState().searchResults).toEqual([msg("s1")]);
  });

  it("a failed load shows an empty list and keeps the error", async () => {
    const store = createMailStore(mailClient({ messages: vi.fn(async () => Promise.reject(new Error("statedb: busy"))) }));
    await store.getState().selectFolder("a1:Inbox");
    expect(store.getState()).toMatchObject({ messages: [], messagesLoading: false, error: "statedb: busy" });
  });
});

describe("mail store: conversations", () => {
  const conv = (uuid: string, count: number): ConversationRecord => ({ uuid, count, senders: [`${uuid}@x`] }) as ConversationRecord;
  // A folder of 1,000 messages in `n()` conversations c0 (newest) .. c<n-1>.
  const threaded = (n: () => number) =>
    mailClient({
      folderCounts: vi.fn(async () => ({ counts: { "a1:Inbox": 1000 }, byAccount: {} })),
      conversations: vi.fn(async (_f: string, limit: number, offset: number) => ({
        conversations: Array.from({ length: n() }, (_, i) => conv(`c${i}`, 2)).slice(offset, offset + limit),
        total: n(),
      })),
    });

  it("lists a folder one row per conversation with their number, remembered for the next start", async () => {
    localStorage.clear();
    const client = threaded(() => 600);
    const store = createMailStore(client);
    expect(store.getState().listMode).toBe("messages");
    await store.getState().loadAccounts();
    await store.getState().selectFolder("a1:Inbox", false, "a1");
    expect(store.getState().messagesTotal).toBe(3); // the three messages the fake lists
    store.getState().selectMessage("m1");
    await store.getState().setListMode("conversations");
    expect(client.conversations).toHaveBeenLastCalledWith("a1:Inbox", FOLDER_PAGE, 0, "a1");
    expect(store.getState()).toMatchObject({ listMode: "conversations", messagesTotal: 600, messagesStart: 0, messagesLoading: false });
    expect(store.getState().messages[0]).toMatchObject({ uuid: "c0", count: 2 });
    expect(store.getState().selectedMessageUuid).toBe("m1"); // the message shown stays
    // Deep in the folder: the window there, the total still the conversations'.
    await store.getState().loadAround(550);
    expect(client.conversations).toHaveBeenLastCalledWith("a1:Inbox", FOLDER_PAGE, 400, "a1");
    expect(store.getState()).toMatchObject({ messagesStart: 400, messagesTotal: 600 });
    // New counts of messages do not become the number of rows.
    await store.getState().loadAccounts();
    expect(store.getState().messagesTotal).toBe(600);
    expect(localStorage.getItem(LIST_MODE_KEY)).toBe("conversations");

    const again = createMailStore(threaded(() => 5));
    expect(again.getState().listMode).toBe("conversations");
    await again.getState().selectFolder("a1:Inbox");
    expect(again.getState().messages.map((m) => m.uuid)).toEqual(["c0", "c1", "c2", "c3", "c4"]);

    await store.getState().setListMode("messages");
    expect(client.messages).toHaveBeenLastCalledWith("a1:Inbox", FOLDER_PAGE, 0, "a1");
    expect(store.getState()).toMatchObject({ listMode: "messages", messagesTotal: 3 });
    expect(localStorage.getItem(LIST_MODE_KEY)).toBe("messages");
  });

  it("a deletion reloads the rows, whose conversation now ends with another message", async () => {
    localStorage.setItem(LIST_MODE_KEY, "conversations");
    let rows = [conv("c0", 2), conv("c1", 1)];
    const client = mailClient({ conversations: vi.fn(async () => ({ conversations: rows, total: rows.length })) });
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    rows = [conv("c0-older", 1), conv("c1", 1)];
    expect(await store.getState().deleteMessage("c0")).toBe(true);
    expect(store.getState().messages.map((m) => m.uuid)).toEqual(["c0-older", "c1"]);
    expect(store.getState().messagesTotal).toBe(2);
    localStorage.clear();
  });

  it("a reply from before the switch is dropped", async () => {
    localStorage.clear();
    const late = deferred<MessageRecord[]>();
    const client = threaded(() => 3);
    client.messages = vi.fn(() => late.promise);
    const store = createMailStore(client);
    const first = store.getState().selectFolder("a1:Inbox");
    await store.getState().setListMode("conversations");
    late.resolve(range(3));
    await first;
    expect(store.getState().messages.map((m) => m.uuid)).toEqual(["c0", "c1", "c2"]);
    localStorage.clear();
  });
});

describe("mail store: move and delete", () => {
  it.each(["moveMessage", "deleteMessage"] as const)("%s removes the message from the folder and the results", async (action) => {
    const client = mailClient({ search: vi.fn(async () => ({ messages: [msg("m1"), msg("s2")], total: 2 })) });
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    await store.getState().runSearch("x");
    store.getState().selectMessage("m1");
    const ok = action === "moveMessage" ? await store.getState().moveMessage("m1", "a1:Work") : await store.getState().deleteMessage("m1");
    expect(ok).toBe(true);
    expect(store.getState().messages.map((m) => m.uuid)).toEqual(["m0", "m2"]);
    expect(store.getState().searchResults.map((m) => m.uuid)).toEqual(["s2"]);
    expect(store.getState().searchTotal).toBe(1);
    expect(store.getState().selectedMessageUuid).toBeNull();
  });

  it.each(["moveMessage", "deleteMessage"] as const)("a failed %s reloads the folder to show the program's state", async (action) => {
    const client = mailClient({
      moveMessage: vi.fn(async () => Promise.reject(new Error("sync: chain conflict"))),
      deleteMessage: vi.fn(async () => Promise.reject(new Error("sync: chain conflict"))),
    });
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    const ok = action === "moveMessage" ? await store.getState().moveMessage("m1", "a1:Work") : await store.getState().deleteMessage("m1");
    expect(ok).toBe(false);
    expect(store.getState().error).toBe("sync: chain conflict");
    expect(client.messages).toHaveBeenCalledTimes(2);
    expect(store.getState().messages).toHaveLength(3);
  });
});

describe("mail store: search", () => {
  it("enters search mode, and a folder choice or clearing leaves it", async () => {
    const client = mailClient();
    const store = createMailStore(client);
    await store.getState().selectFolder("a1:Inbox");
    store.getState().selectMessage("m0");
    await store.getState().runSearch("factura");
    expect(client.search).toHaveBeenCalledWith("factura", 0, FOLDER_PAGE);
    expect(store.getState()).toMatchObject({ searchActive: true, searchQuery: "factura", selectedMessageUuid: null, searchLoading: false });
    store.getState().clearSearch();
    expect(store.getState()).toMatchObject({ searchActive: false, searchQuery: "", searchResults: [] });
    await store.getState().runSearch("again");
    await store.getState().selectFolder("a1:Work");
    expect(store.getState().searchActive).toBe(false);
  });

  it("pages through many results with their total", async () => {
    const client = mailClient({
      search: vi.fn(async (_q: string, offset = 0, limit = 100) => ({ messages: range(5000).slice(offset, offset + limit), total: 5000 })),
    });
    const store = createMailStore(client);
    await store.getState().runSearch("invoice");
    expect(store.getState()).toMatchObject({ searchTotal: 5000, searchStart: 0 });
    await store.getState().loadAround(4990);
    expect(client.search).toHaveBeenLastCalledWith("invoice", 4800, FOLDER_PAGE);
    expect(store.getState().searchResults[0].uuid).toBe("m4800");
    expect(store.getState().searchResults).toHaveLength(FOLDER_PAGE);
  });

  it("a capped total grows as the list is scrolled past it and never shrinks back", async () => {
    // As the client reports it: the cap, or one row past a full page read beyond it.
    const client = mailClient({
      search: vi.fn(async (_q: string, offset = 0, limit = 100) => ({
        messages: range(30000).slice(offset, offset + limit),
        total: Math.max(10000, offset + limit + 1),
        capped: true,
      })),
    });
    const store = createMailStore(client);
    await store.getState().runSearch("the");
    expect(store.getState()).toMatchObject({ searchCapped: true, searchTotal: 10000 });
    await store.getState().loadAround(9999);
    expect(store.getState().searchTotal).toBe(10001);
    await store.getState().loadAround(10000);
    expect(store.getState().searchTotal).toBeGreaterThan(10001);
    const far = store.getState().searchTotal;
    await store.getState().loadAround(0);
    expect(store.getState()).toMatchObject({ searchTotal: far, searchStart: 0 });
    store.getState().clearSearch();
    expect(store.getState().searchCapped).toBe(false);
  });

  it("a late search reply does not replace a newer folder list", async () => {
    const slow = deferred<{ messages: MessageRecord[]; total: number }>();
    const store = createMailStore(mailClient({ search: vi.fn(() => slow.promise) }));
    const search = store.getState().runSearch("q");
    await store.getState().selectFolder("a1:Inbox");
    slow.resolve({ messages: [msg("late")], total: 1 });
    await search;
    expect(store.getState()).toMatchObject({ searchActive: false, searchResults: [] });
  });

  it("a failed search shows no results and keeps the error", async () => {
    const store = createMailStore(mailClient({ search: vi.fn(async () => Promise.reject(new Error("statedb: fts"))) }));
    await store.getState().runSearch("q");
    expect(store.getState()).toMatchObject({ searchActive: true, searchResults: [], searchLoading: false, error: "statedb: fts" });
  });
});

describe("mail store: sync now", () => {
  it("records the time of a successful run and reloads", async () => {
    const client = mailClient();
    const store = createMailStore(client, () => 1234);
    await store.getState().syncAll();
    expect(store.getState()).toMatchObject({ syncState: "idle", lastSyncedAt: 1234 });
    expect(client.accounts).toHaveBeenCalledTimes(1);
  });

  it("keeps the last time after a failure", async () => {
    let fail = false;
    const client = mailClient({ syncAll: vi.fn(async () => (fail ? Promise.reject(new Error("imap: timeout")) : 1)) });
    const store = createMailStore(client, () => 99);
    await store.getState().syncAll();
    fail = true;
    await store.getState().syncAll();
    expect(store.getState()).toMatchObject({ syncState: "error", lastSyncedAt: 99, error: "imap: timeout" });
  });
});

// ---- file space ----

const file = (uuid: string, name = uuid): FileRecord => ({ uuid, name, folderUuid: "", mime: "", size: 1, createdAt: 0, updatedAt: 0 });
const src = (name: string): UploadSource => ({ name, type: "text/plain", size: 1 });

/** The file routes' stand-ins, called with the request's fields in order. */
interface FilesFake {
  fileFolders: () => Promise<FileFolder[]>;
  files: (folder: string) => Promise<FileRecord[]>;
  createFolder: (parent: string, name: string) => Promise<string>;
  moveFile: (id: string, folder: string, name: string) => Promise<void>;
  openFile: (id: string, name: string) => Promise<OpenResult>;
  saveFile: (id: string, name: string) => Promise<string>;
  deleteFile: (id: string) => Promise<void>;
  deleteFolder: (id: string) => Promise<void>;
}

function filesClient(over: Partial<FilesFake> = {}): FilesFake & Api {
  const fake: FilesFake = {
    fileFolders: vi.fn(async () => [{ uuid: "f1", parentUuid: "", name: "Docs" }]),
    files: vi.fn(async () => [file("x")]),
    createFolder: vi.fn(async () => "f2"),
    moveFile: vi.fn(async () => {}),
    openFile: vi.fn(async () => ({ opened: true, path: "/run/vellumark/x" })),
    saveFile: vi.fn(async () => "/home/u/Downloads/x"),
    deleteFile: vi.fn(async () => {}),
    deleteFolder: vi.fn(async () => {}),
    ...over,
  };
  // Looked up at each call, so a test may swap a stand-in after building the client.
  const api = routeApi({
    "/fileFolders": () => fake.fileFolders(),
    "/files": (b) => fake.files(b.FolderUuid),
    "/createFolder": async (b) => ({ uuid: await fake.createFolder(b.ParentUuid, b.Name) }),
    "/moveFile": async (b) => (await fake.moveFile(b.Uuid, b.FolderUuid, b.Name), ok),
    "/openFile": (b) => fake.openFile(b.Uuid, b.Name),
    "/saveFile": async (b) => ({ saved: true, path: await fake.saveFile(b.Uuid, b.Name) }),
    "/deleteFile": async (b) => (await fake.deleteFile(b.Uuid), ok),
    "/deleteFolder": async (b) => (await fake.deleteFolder(b.Uuid), ok),
  });
  return Object.assign(fake, api);
}

/** Waits until the store holds a pending duplicate question. */
async function duplicateAsked(store: ReturnType<typeof createFilesStore>) {
  for (let i = 0; i < 100 && !store.getState().pendingDuplicate; i++) await new Promise((ok) => setTimeout(ok, 1));
  expect(store.getState().pendingDuplicate).not.toBeNull();
}

describe("file store: upload batch", () => {
  it.each([
    ["skip", [] as unknown[][]],
    ["move", [["old", "f1", "b.txt"]]],
  ] as const)("the second of three is a duplicate and the user chooses %s", async (choice, moves) => {
    const client = filesClient();
    const stored = vi.fn();
    const uploader = vi.fn(async (_folder: string, f: UploadSource, _force: boolean) =>
      f.name === "b.txt" ? { duplicate: { ...file("old", "orig.txt"), folderPath: "Docs" } } : { file: file(f.name) },
    );
    const store = createFilesStore(client, uploader, stored);
    await store.getState().selectFolder("f1");
    const batch = store.getState().uploadFiles([src("a.txt"), src("b.txt"), src("c.txt")]);
    await duplicateAsked(store);
    expect(store.getState().pendingDuplicate).toMatchObject({ name: "b.txt", existing: { uuid: "old" } });
    expect(store.getState().uploadProgress).toMatchObject({ done: 1, total: 3 });
    store.getState().resolveDuplicate(choice);
    await batch;
    expect(uploader.mock.calls.map((c) => [c[0], c[1].name, c[2]])).toEqual([
      ["f1", "a.txt", false],
      ["f1", "b.txt", false],
      ["f1", "c.txt", false],
    ]);
    expect((client.moveFile as ReturnType<typeof vi.fn>).mock.calls).toEqual(moves);
    expect(stored).toHaveBeenCalledTimes(3);
    expect(store.getState()).toMatchObject({ busy: false, uploadProgress: null, pendingDuplicate: null, error: "" });
    // The folder's list is read again after the batch.
    expect(client.files).toHaveBeenLastCalledWith("f1");
  });

  it("sends the top level as an empty folder id", async () => {
    const uploader = vi.fn(async (_folder: string) => ({ file: file("n") }));
    const store = createFilesStore(filesClient(), uploader);
    await store.getState().uploadFiles([src("n.txt")]);
    expect(uploader.mock.calls[0][0]).toBe("");
  });

  it("a failure stops the batch, shows the error and clears the progress", async () => {
    const uploader = vi.fn(async (_f: string, s: UploadSource) => {
      if (s.name === "b.txt") throw new Error("filespace: quota exceeded");
      return { file: file(s.name) };
    });
    const store = createFilesStore(filesClient(), uploader);
    await store.getState().uploadFiles([src("a.txt"), src("b.txt"), src("c.txt")]);
    expect(uploader).toHaveBeenCalledTimes(2);
    expect(store.getState()).toMatchObject({ error: "filespace: quota exceeded", uploadProgress: null, busy: false });
  });

  it("reports the sent fraction of the current file", async () => {
    const seen: number[] = [];
    let store!: ReturnType<typeof createFilesStore>;
    const uploader = vi.fn(async (_f: string, _s: UploadSource, _force: boolean, progress: (x: number) => void) => {
      for (const x of [0.25, 0.5, 2]) {
        progress(x);
        seen.push(store.getState().uploadProgress!.fraction);
      }
      return { file: file("big") };
    });
    store = createFilesStore(filesClient(), uploader);
    await store.getState().uploadFiles([src("big.iso")]);
    expect(seen).toEqual([0.25, 0.5, 1]);
  });
});

describe("file store: folders and actions", () => {
  it("deleting the selected folder goes back to the top level", async () => {
    let folders = [{ uuid: "f1", parentUuid: "", name: "Docs" }];
    const client = filesClient({ fileFolders: vi.fn(async () => folders) });
    const store = createFilesStore(client, vi.fn());
    await store.getState().load();
    await store.getState().selectFolder("f1");
    folders = [];
    await store.getState().deleteFolder("f1");
    expect(client.deleteFolder).toHaveBeenCalledWith("f1");
    expect(store.getState().selectedFolderUuid).toBe("root");
    expect(client.files).toHaveBeenLastCalledWith("");
  });

  it("creates a trimmed folder inside the selected one", async () => {
    const client = filesClient();
    const store = createFilesStore(client, vi.fn());
    await store.getState().selectFolder("f1");
    expect(await store.getState().createFolder("  Taxes ")).toBe(true);
    expect(client.createFolder).toHaveBeenCalledWith("f1", "Taxes");
  });

  it("keeps the saved path as the notice and a failure as the error", async () => {
    const client = filesClient({ deleteFile: vi.fn(async () => Promise.reject(new Error("file is not live"))) });
    const store = createFilesStore(client, vi.fn());
    await store.getState().saveFile("x", "x.txt");
    expect(store.getState().notice).toBe("/home/u/Downloads/x");
    await store.getState().deleteFile("x");
    expect(store.getState()).toMatchObject({ error: "file is not live", busy: false });
    store.getState().clearError();
    store.getState().clearNotice();
    expect(store.getState()).toMatchObject({ error: "", notice: "" });
  });

  it("tells where a program was saved instead of opened, and nothing for an opened file", async () => {
    const client = filesClient();
    const store = createFilesStore(client, vi.fn());
    await store.getState().openFile("x", "x.txt");
    expect(store.getState().notice).toBe("");
    client.openFile = vi.fn(async () => ({ opened: false, saved: true, path: "/home/u/Downloads/run.sh", kind: "a shell script (.sh)" }));
    const held = createFilesStore(client, vi.fn());
    await held.getState().openFile("y", "run.sh");
    expect(held.getState().notice).toBe("/home/u/Downloads/run.sh");
  });
});

describe("file uploader: the route by size", () => {
  // Node has no FileReader: a stand-in that reads the Blob as the browser's would.
  class Reader {
    result: string | null = null;
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    error = null;
    readAsDataURL(b: Blob) {
      void b.arrayBuffer().then((buf) => {
        this.result = `data:${b.type};base64,${Buffer.from(buf).toString("base64")}`;
        this.onload?.();
      });
    }
  }

  it.each([
    ["below the bound", STREAM_UPLOAD_BYTES - 1, "uploadFile"],
    ["at the bound", STREAM_UPLOAD_BYTES, "uploadFileStream"],
  ])("a file %s goes through %s with its bytes", async (_what, size, route) => {
    vi.stubGlobal("FileReader", Reader);
    try {
      const bytes = new Uint8Array(size);
      bytes[0] = 7;
      bytes[size - 1] = 9;
      const stand = {
        uploadFile: vi.fn(async (..._args: unknown[]): Promise<UploadReply> => ({ file: file("n") })),
        uploadFileStream: vi.fn(async (..._args: unknown[]) => ({ file: file("n") })),
      };
      const client = {
        ...stand,
        ...routeApi({ "/uploadFile": (b) => stand.uploadFile(b.FolderUuid, b.Name, b.Mime, b.DataB64, b.Force) }),
      };
      const progress: number[] = [];
      const reply = await fileUploader(client)("f1", new File([bytes], "big.bin", { type: "application/x-raw" }), true, (x) =>
        progress.push(x),
      );
      expect(reply).toEqual({ file: file("n") });
      expect(progress.at(-1)).toBe(1);
      if (route === "uploadFile") {
        expect(client.uploadFileStream).not.toHaveBeenCalled();
        const [folder, name, mime, data, force] = client.uploadFile.mock.calls[0] as unknown as [string, string, string, string, boolean];
        expect([folder, name, mime, force]).toEqual(["f1", "big.bin", "application/x-raw", true]);
        expect(Buffer.from(data, "base64").equals(Buffer.from(bytes))).toBe(true);
      } else {
        expect(client.uploadFile).not.toHaveBeenCalled();
        const [folder, name, mime, data, force, onProgress] = client.uploadFileStream.mock.calls[0];
        expect([folder, name, mime, force]).toEqual(["f1", "big.bin", "application/x-raw", true]);
        expect(Buffer.from(data as ArrayBuffer).equals(Buffer.from(bytes))).toBe(true);
        expect(typeof onProgress).toBe("function");
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
