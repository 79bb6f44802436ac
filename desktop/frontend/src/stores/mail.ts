// The mail store: accounts, folders and counts, the selected folder's
// messages, search, and the "Sync now" state. The API client is handed in.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { t } from "../i18n";
import {
  api,
  errorText,
  type Account,
  type ApiClient,
  type FolderCounts,
  type MailFolder,
  type MessageRecord,
} from "../lib/api";
import { defaultFolder } from "../lib/archive";

/** Only this many messages of a folder are shown; no further pages are asked for. */
export const FOLDER_PAGE = 200;

export type MailClient = Pick<
  ApiClient,
  "accounts" | "mailFolders" | "folderCounts" | "messages" | "search" | "moveMessage" | "deleteMessage" | "restoreMessage" | "syncAll"
>;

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
  messages: MessageRecord[];
  messagesLoading: boolean;
  searchQuery: string;
  searchActive: boolean;
  searchResults: MessageRecord[];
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
  /** Takes a message just moved to the recycle bin back to its folder (the toast's Undo). */
  undoDelete: (id: string) => Promise<boolean>;
  runSearch: (q: string) => Promise<void>;
  clearSearch: () => void;
  syncAll: () => Promise<void>;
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
      set((s) => ({
        messages: s.messages.filter((m) => m.uuid !== id),
        searchResults: s.searchResults.filter((m) => m.uuid !== id),
        selectedMessageUuid: s.selectedMessageUuid === id ? null : s.selectedMessageUuid,
      }));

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
      messagesLoading: false,
      searchQuery: "",
      searchActive: false,
      searchResults: [],
      searchLoading: false,
      syncState: "idle",
      lastSyncedAt: null,
      error: "",

      loadAccounts: async () => {
        const seq = ++accountsSeq;
        try {
          const accounts = await client.accounts();
          const lists = await Promise.all(accounts.map((a) => client.mailFolders(a.uuid)));
          let counts: FolderCounts = { total: {}, byAccount: {} };
          try {
            counts = await client.folderCounts();
          } catch {
            counts = { total: {}, byAccount: {} };
          }
          if (seq !== accountsSeq) return;
          const foldersByAccount: Record<string, MailFolder[]> = {};
          accounts.forEach((a, i) => (foldersByAccount[a.uuid] = lists[i]));
          set({
            accounts,
            foldersByAccount,
            folderCounts: counts.total,
            accountFolderCounts: counts.byAccount,
            accountsLoaded: true,
          });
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
          searchLoading: false,
          messages: [],
          messagesLoading: true,
        });
        try {
          const messages = await client.messages(id, FOLDER_PAGE, 0, account);
          if (seq === listSeq) set({ messages: messages.slice(0, FOLDER_PAGE), messagesLoading: false });
        } catch (err) {
          if (seq === listSeq) set({ messages: [], messagesLoading: false, error: text(err) });
        }
      },

      selectMessage: (id) => set({ selectedMessageUuid: id }),

      reloadMessages: async () => {
        const folder = get().selectedFolderUuid;
        const account = get().selectedAccountUuid;
        if (folder === null || get().searchActive) return;
        const seq = ++listSeq;
        try {
          const messages = (await client.messages(folder, FOLDER_PAGE, 0, account)).slice(0, FOLDER_PAGE);
          // A folder change or a search meanwhile makes this reply stale.
          const current = get();
          if (seq !== listSeq || current.selectedFolderUuid !== folder || current.selectedAccountUuid !== account || current.searchActive)
            return;
          const sel = get().selectedMessageUuid;
          set({
            messages,
            messagesLoading: false,
            selectedMessageUuid: sel !== null && messages.some((m) => m.uuid === sel) ? sel : null,
          });
        } catch (err) {
          if (seq === listSeq) set({ error: text(err), messagesLoading: false });
        }
      },

      moveMessage: async (id, folder) => {
        try {
          await client.moveMessage(id, folder);
          removeEverywhere(id);
          return true;
        } catch (err) {
          set({ error: text(err) });
          await reloadSelected();
          return false;
        }
      },

      deleteMessage: async (id) => {
        try {
          await client.deleteMessage(id);
          removeEverywhere(id);
          return true;
        } catch (err) {
          set({ error: text(err) });
          await reloadSelected();
          return false;
        }
      },

      undoDelete: async (id) => {
        try {
          await client.restoreMessage(id);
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
        set({ searchActive: true, searchQuery: q, selectedMessageUuid: null, searchLoading: true, searchResults: [] });
        try {
          const results = await client.search(q);
          if (seq === listSeq) set({ searchResults: results, searchLoading: false });
        } catch (err) {
          if (seq === listSeq) set({ searchResults: [], searchLoading: false, error: text(err) });
        }
      },

      clearSearch: () => {
        ++listSeq;
        const wasSearching = get().searchActive;
        set({ searchActive: false, searchQuery: "", searchResults: [], searchLoading: false });
        if (wasSearching) set({ selectedMessageUuid: null });
        void reloadSelected();
      },

      syncAll: async () => {
        set({ syncState: "syncing" });
        try {
          await client.syncAll();
          set({ syncState: "idle", lastSyncedAt: now() });
          await get().loadAccounts();
          const folder = get().selectedFolderUuid;
          if (folder !== null && !get().searchActive) await get().reloadMessages();
        } catch (err) {
          set({ syncState: "error", error: text(err) });
        }
      },
    };
  });
}

export const useMail = createMailStore(api(), Date.now, () => t("common.somethingWrong"));
