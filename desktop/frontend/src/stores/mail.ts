// The mail store: accounts, folders and counts, the selected folder's
// messages, search, and the "Sync now" state. The API client is handed in.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { t } from "../i18n";
import {
  api,
  errorText,
  type Account,
  type Api,
  type FolderCounts,
  type MailFolder,
  type MessageRecord,
} from "../lib/api";
import { defaultFolder } from "../lib/archive";
import { storedChoice, storeChoice } from "../lib/choices";

/**
 * Rows held for the list at a time: the window of a folder or of the search results
 * around what the user sees. Scrolling elsewhere loads that part instead, so the rows
 * in memory stay bounded however large the folder.
 */
export const FOLDER_PAGE = 200;
/** The number of matches at which the archive stops counting a search ("more than 10,000"). */
export const SEARCH_COUNT_CAP = 10_000;
/** Rows fetched above the first row asked for, so that scrolling back up shows rows at once. */
const WINDOW_LEAD = 50;

/** Where a window for row `index` starts. */
export function windowStart(index: number, total: number): number {
  const start = Math.max(0, index - WINDOW_LEAD);
  return total > 0 ? Math.max(0, Math.min(start, total - FOLDER_PAGE)) : start;
}

export type MailClient = Api;

/** How a folder is listed: a row per message, or a row per conversation (remembered on this device). */
export type ListMode = "messages" | "conversations";
export const LIST_MODE_KEY = "vellumark.listMode";
const storedListMode = (): ListMode => (storedChoice(LIST_MODE_KEY) === "conversations" ? "conversations" : "messages");

export interface MailState {
  accounts: Account[];
  accountsLoaded: boolean;
  foldersByAccount: Record<string, MailFolder[]>;
  /** Live messages per folder key, every account's mailboxes of that name together. */
  folderCounts: Record<string, number>;
  /** The same per account: two accounts' mailboxes of one name (every INBOX) kept apart. */
  accountFolderCounts: Record<string, Record<string, number>>;
  selectedFolderUuid: string | null;
  /** The account whose mailbox `selectedFolderUuid` is; null lists the folder of every account. */
  selectedAccountUuid: string | null;
  selectedMessageUuid: string | null;
  /** The loaded window of the folder: rows `messagesStart` to `messagesStart + messages.length - 1`. */
  messages: MessageRecord[];
  messagesStart: number;
  /** Every live message of the selected folder (the header's count), not only the window's; its conversations when listed by conversation. */
  messagesTotal: number;
  /** Folders are listed by message or by conversation (a row is then the conversation's newest message, with `count` and `senders`). */
  listMode: ListMode;
  messagesLoading: boolean;
  searchQuery: string;
  searchActive: boolean;
  /** The loaded window of the results, from row `searchStart`, of `searchTotal` matches. */
  searchResults: MessageRecord[];
  searchStart: number;
  searchTotal: number;
  /** `searchTotal` is a lower bound: the search stopped counting. */
  searchCapped: boolean;
  searchLoading: boolean;
  syncState: "idle" | "syncing" | "error";
  lastSyncedAt: number | null;
  error: string;

  loadAccounts: () => Promise<void>;
  /** `auto`: picked by the program, not the user; a later load may pick a better one. */
  selectFolder: (id: string, auto?: boolean, account?: string | null) => Promise<void>;
  selectMessage: (id: string | null) => void;
  reloadMessages: () => Promise<void>;
  moveMessage: (id: string, folder: string) => Promise<boolean>;
  deleteMessage: (id: string) => Promise<boolean>;
  /** Loads the window of the folder (or of the results while searching) that shows row `index`. */
  loadAround: (index: number) => Promise<void>;
  /** Takes a message just moved to the recycle bin back to its folder (the toast's Undo). */
  undoDelete: (id: string) => Promise<boolean>;
  runSearch: (q: string) => Promise<void>;
  clearSearch: () => void;
  syncAll: () => Promise<void>;
  /** Lists folders by message or by conversation from now on, and remembers the choice. */
  setListMode: (mode: ListMode) => Promise<void>;
}

export function createMailStore(
  client: MailClient,
  now: () => number = Date.now,
  fallbackError: () => string = () => "Something went wrong.",
): UseBoundStore<StoreApi<MailState>> {
  const text = (err: unknown) => errorText(err, fallbackError());
  // Each folder load and search gets a number; only the newest one's reply is kept.
  let listSeq = 0;
  let accountsSeq = 0;
  // The folder selected by default while the user has chosen none: while an account's
  // first archiving run adds folders, its inbox may arrive after another folder.
  let autoFolder: string | null = null;

  return create<MailState>()((set, get) => {
    const removeEverywhere = (id: string) =>
      set((s) => {
        const inList = s.messages.some((m) => m.uuid === id);
        const inResults = s.searchResults.some((m) => m.uuid === id);
        return {
          messages: s.messages.filter((m) => m.uuid !== id),
          messagesTotal: Math.max(0, s.messagesTotal - (inList ? 1 : 0)),
          searchResults: s.searchResults.filter((m) => m.uuid !== id),
          searchTotal: Math.max(0, s.searchTotal - (inResults ? 1 : 0)),
          selectedMessageUuid: s.selectedMessageUuid === id ? null : s.selectedMessageUuid,
        };
      });

    // A window of a folder's newest messages (or conversations, with their number); with
    // `account`, only that account's mailbox of this name.
    const folderPage = async (folder: string, start: number, account: string | null): Promise<{ rows: MessageRecord[]; total?: number }> => {
      const req = { FolderUuid: folder, Limit: FOLDER_PAGE, Offset: start, ...(account ? { AccountUuid: account } : {}) };
      if (get().listMode === "conversations") {
        const r = await client.call("/conversations", req);
        return { rows: r.conversations.slice(0, FOLDER_PAGE), total: r.total };
      }
      return { rows: (await client.call("/messages", req)).slice(0, FOLDER_PAGE) };
    };
    const searchPage = (q: string, start: number) => client.call("/search", { Query: q, Offset: start, Limit: FOLDER_PAGE });

    // The folder's count from the last /folderCounts (the account's own when one is chosen
    // and known).
    const countOf = (folder: string, account: string | null) => {
      const s = get();
      return (account ? s.accountFolderCounts[account]?.[folder] : undefined) ?? s.folderCounts[folder] ?? 0;
    };

    // The total after a window came back: the counts may lag behind the list.
    const totalAfter = (known: number, start: number, got: number, asked: number) =>
      got < asked ? start + got : Math.max(known, start + got);

    // Loads the folder's window from `start`; a reply to an older request is dropped.
    const loadFolderWindow = async (start: number, keepSelection: boolean) => {
      const folder = get().selectedFolderUuid;
      const account = get().selectedAccountUuid;
      if (folder === null || get().searchActive) return;
      const seq = ++listSeq;
      const mode = get().listMode;
      try {
        const page = await folderPage(folder, start, account);
        const rows = page.rows;
        const current = get();
        if (seq !== listSeq || current.selectedFolderUuid !== folder || current.selectedAccountUuid !== account || current.searchActive || current.listMode !== mode)
          return;
        // The first page of a folder that shrank past the window: start again at the top.
        if (rows.length === 0 && start > 0) {
          set({ messagesTotal: start });
          await loadFolderWindow(0, keepSelection);
          return;
        }
        const total =
          page.total !== undefined
            ? Math.max(page.total, start + rows.length)
            : totalAfter(Math.max(current.messagesTotal, countOf(folder, account)), start, rows.length, FOLDER_PAGE);
        set({ messages: rows, messagesStart: start, messagesTotal: total, messagesLoading: false });
        // The selection is kept across windows: it is an id, not a row of the window.
        if (!keepSelection) set({ selectedMessageUuid: null });
      } catch (err) {
        if (seq === listSeq) set({ error: text(err), messagesLoading: false });
      }
    };

    const loadSearchWindow = async (start: number) => {
      const q = get().searchQuery;
      if (!get().searchActive) return;
      const seq = ++listSeq;
      try {
        const r = await searchPage(q, start);
        if (seq !== listSeq || !get().searchActive || get().searchQuery !== q) return;
        // A capped total only grows as windows further down are read.
        const total = r.capped === true ? Math.max(get().searchTotal, r.total) : r.total;
        set({ searchResults: r.messages, searchStart: start, searchTotal: total, searchCapped: r.capped === true, searchLoading: false });
      } catch (err) {
        if (seq === listSeq) set({ searchResults: [], searchLoading: false, error: text(err) });
      }
    };

    const reloadSelected = async () => {
      const folder = get().selectedFolderUuid;
      if (folder !== null && !get().searchActive) await get().reloadMessages();
    };

    return {
      accounts: [],
      accountsLoaded: false,
      foldersByAccount: {},
      folderCounts: {},
      accountFolderCounts: {},
      selectedFolderUuid: null,
      selectedAccountUuid: null,
      selectedMessageUuid: null,
      messages: [],
      messagesStart: 0,
      messagesTotal: 0,
      messagesLoading: false,
      searchQuery: "",
      searchActive: false,
      searchResults: [],
      searchStart: 0,
      searchTotal: 0,
      searchCapped: false,
      searchLoading: false,
      syncState: "idle",
      lastSyncedAt: null,
      error: "",
      listMode: storedListMode(),

      loadAccounts: async () => {
        const seq = ++accountsSeq;
        try {
          const accounts = await client.call("/accounts", {});
          const lists = await Promise.all(accounts.map((a) => client.call("/mailFolders", { AccountUuid: a.uuid })));
          let counts: FolderCounts = { counts: {}, byAccount: {} };
          try {
            counts = await client.call("/folderCounts", {});
          } catch {
            counts = { counts: {}, byAccount: {} };
          }
          if (seq !== accountsSeq) return;
          const foldersByAccount: Record<string, MailFolder[]> = {};
          accounts.forEach((a, i) => (foldersByAccount[a.uuid] = lists[i]));
          set({
            accounts,
            foldersByAccount,
            folderCounts: counts.counts,
            accountFolderCounts: counts.byAccount,
            accountsLoaded: true,
          });
          // The counts are the folder's true size; the window may lag behind them.
          const shown = get();
          if (shown.selectedFolderUuid !== null && !shown.messagesLoading && shown.listMode === "messages") {
            const n = countOf(shown.selectedFolderUuid, shown.selectedAccountUuid);
            set({ messagesTotal: Math.max(n, shown.messagesStart + shown.messages.length) });
          }
          const selected = get().selectedFolderUuid;
          if ((selected === null || selected === autoFolder) && accounts.length > 0) {
            const account = accounts[0].uuid;
            const first = defaultFolder(foldersByAccount[account] ?? []);
            if (first && (first.uuid !== selected || get().selectedAccountUuid !== account))
              await get().selectFolder(first.uuid, true, account);
          }
        } catch (err) {
          if (seq === accountsSeq) set({ error: text(err), accountsLoaded: true });
        }
      },

      selectFolder: async (id, auto = false, account = null) => {
        const seq = ++listSeq;
        autoFolder = auto ? id : null;
        set({
          selectedFolderUuid: id,
          selectedAccountUuid: account,
          selectedMessageUuid: null,
          searchActive: false,
          searchQuery: "",
          searchResults: [],
          searchStart: 0,
          searchTotal: 0,
          searchCapped: false,
          searchLoading: false,
          messages: [],
          messagesStart: 0,
          messagesTotal: 0,
          messagesLoading: true,
        });
        try {
          const page = await folderPage(id, 0, account);
          const messages = page.rows;
          if (seq === listSeq)
            set({
              messages,
              messagesStart: 0,
              messagesTotal: page.total ?? totalAfter(countOf(id, account), 0, messages.length, FOLDER_PAGE),
              messagesLoading: false,
            });
        } catch (err) {
          if (seq === listSeq) set({ messages: [], messagesLoading: false, error: text(err) });
        }
      },

      selectMessage: (id) => set({ selectedMessageUuid: id }),

      reloadMessages: async () => {
        // The window the user is looking at, again; a selection outside it is kept only
        // while the folder still holds it (it is checked when the window holds it again).
        const before = get().selectedMessageUuid;
        const wasInWindow = before !== null && get().messages.some((m) => m.uuid === before);
        await loadFolderWindow(get().messagesStart, true);
        const s = get();
        if (wasInWindow && before !== null && s.selectedMessageUuid === before && !s.messages.some((m) => m.uuid === before))
          set({ selectedMessageUuid: null });
      },

      loadAround: async (index) => {
        const s = get();
        if (s.searchActive) await loadSearchWindow(windowStart(index, s.searchTotal));
        else await loadFolderWindow(windowStart(index, s.messagesTotal), true);
      },

      moveMessage: async (id, folder) => {
        try {
          await client.call("/moveMessage", { Uuid: id, FolderUuid: folder });
          removeEverywhere(id);
          if (get().listMode === "conversations") await reloadSelected();
          return true;
        } catch (err) {
          set({ error: text(err) });
          await reloadSelected();
          return false;
        }
      },

      deleteMessage: async (id) => {
        try {
          await client.call("/deleteMessage", { Uuid: id });
          removeEverywhere(id);
          if (get().listMode === "conversations") await reloadSelected();
          return true;
        } catch (err) {
          set({ error: text(err) });
          await reloadSelected();
          return false;
        }
      },

      undoDelete: async (id) => {
        try {
          await client.call("/restoreMessage", { Uuid: id });
        } catch (err) {
          set({ error: text(err) });
          return false;
        }
        await reloadSelected();
        if (get().selectedMessageUuid === null) set({ selectedMessageUuid: id });
        return true;
      },

      runSearch: async (q) => {
        const seq = ++listSeq;
        set({
          searchActive: true,
          searchQuery: q,
          selectedMessageUuid: null,
          searchLoading: true,
          searchResults: [],
          searchStart: 0,
          searchTotal: 0,
          searchCapped: false,
        });
        try {
          const r = await searchPage(q, 0);
          if (seq === listSeq) set({ searchResults: r.messages, searchStart: 0, searchTotal: r.total, searchCapped: r.capped === true, searchLoading: false });
        } catch (err) {
          if (seq === listSeq) set({ searchResults: [], searchLoading: false, error: text(err) });
        }
      },

      clearSearch: () => {
        ++listSeq;
        const wasSearching = get().searchActive;
        set({ searchActive: false, searchQuery: "", searchResults: [], searchStart: 0, searchTotal: 0, searchCapped: false, searchLoading: false });
        if (wasSearching) set({ selectedMessageUuid: null });
        void reloadSelected();
      },

      syncAll: async () => {
        set({ syncState: "syncing" });
        try {
          await client.call("/syncAll", {});
          set({ syncState: "idle", lastSyncedAt: now() });
          await get().loadAccounts();
          const folder = get().selectedFolderUuid;
          if (folder !== null && !get().searchActive) await get().reloadMessages();
        } catch (err) {
          set({ syncState: "error", error: text(err) });
        }
      },

      setListMode: async (mode) => {
        storeChoice(LIST_MODE_KEY, mode);
        if (get().listMode === mode) return;
        set({ listMode: mode, messages: [], messagesStart: 0, messagesTotal: 0, messagesLoading: get().selectedFolderUuid !== null });
        await loadFolderWindow(0, true);
      },
    };
  });
}

export const useMail = createMailStore(api(), Date.now, () => t("common.somethingWrong"));
