// The file-space store: folders, the selected folder's files, uploads with
// the duplicate question, and the file actions. The API client is handed in.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { t } from "../i18n";
import { api, errorText, type Api, type ApiClient, type FileFolder, type FileRecord, type UploadReply } from "../lib/api";
import { readFileBase64 } from "../lib/format";
import { useStatus } from "./status";

export type FilesClient = Api;

/** One file handed to an upload batch (a browser File satisfies it). */
export interface UploadSource {
  name: string;
  type: string;
  size: number;
}

/** Sends one file; `onProgress` gets the fraction sent (0..1) when the transport can tell. */
export type Uploader<F extends UploadSource> = (
  folder: string,
  file: F,
  force: boolean,
  onProgress: (fraction: number) => void,
) => Promise<UploadReply>;

export type DuplicateChoice = "skip" | "move";

export interface FilesState<F extends UploadSource = UploadSource> {
  folders: FileFolder[];
  selectedFolderUuid: string;
  items: FileRecord[];
  loading: boolean;
  busy: boolean;
  uploadProgress: { done: number; total: number; name: string; fraction: number } | null;
  pendingDuplicate: { name: string; existing: FileRecord } | null;
  error: string;
  notice: string;

  load: () => Promise<void>;
  selectFolder: (id: string) => Promise<void>;
  createFolder: (name: string) => Promise<boolean>;
  uploadFiles: (list: F[]) => Promise<void>;
  resolveDuplicate: (choice: DuplicateChoice) => void;
  openFile: (id: string, name: string) => Promise<void>;
  saveFile: (id: string, name: string) => Promise<void>;
  deleteFile: (id: string) => Promise<void>;
  deleteFolder: (id: string) => Promise<void>;
  clearError: () => void;
  clearNotice: () => void;
}

/** The folder id as the program takes it: the top level is an empty text. */
export function wireFolder(id: string): string {
  return id === "root" ? "" : id;
}

export function createFilesStore<F extends UploadSource>(
  client: FilesClient,
  uploader: Uploader<F>,
  onStoredChange: () => void = () => {},
  fallbackError: () => string = () => "Something went wrong.",
): UseBoundStore<StoreApi<FilesState<F>>> {
  const text = (err: unknown) => errorText(err, fallbackError());
  let itemsSeq = 0;
  let answer: ((c: DuplicateChoice) => void) | null = null;

  return create<FilesState<F>>()((set, get) => {
    const loadItems = async (showSpinner: boolean) => {
      const seq = ++itemsSeq;
      const folder = get().selectedFolderUuid;
      if (showSpinner) set({ loading: true });
      try {
        const items = await client.call("/files", { FolderUuid: wireFolder(folder) });
        if (seq === itemsSeq) set({ items, loading: false });
      } catch (err) {
        if (seq === itemsSeq) set({ items: [], loading: false, error: text(err) });
      }
    };

    const loadFolders = async () => {
      const folders = await client.call("/fileFolders", {});
      const sel = get().selectedFolderUuid;
      set({ folders });
      if (sel !== "root" && !folders.some((f) => f.uuid === sel)) set({ selectedFolderUuid: "root" });
    };

    /** Runs an action with `busy` set; a failure is stored as the error. */
    const action = async (fn: () => Promise<void>): Promise<boolean> => {
      set({ busy: true });
      try {
        await fn();
        return true;
      } catch (err) {
        set({ error: text(err) });
        return false;
      } finally {
        set({ busy: false });
      }
    };

    return {
      folders: [],
      selectedFolderUuid: "root",
      items: [],
      loading: false,
      busy: false,
      uploadProgress: null,
      pendingDuplicate: null,
      error: "",
      notice: "",

      load: async () => {
        // A reload keeps the list on screen; only the first load shows a spinner.
        const first = get().folders.length === 0 && get().items.length === 0;
        try {
          await loadFolders();
        } catch (err) {
          set({ error: text(err) });
        }
        await loadItems(first);
      },

      selectFolder: async (id) => {
        set({ selectedFolderUuid: id, items: [] });
        await loadItems(true);
      },

      createFolder: async (name) =>
        action(async () => {
          await client.call("/createFolder", { ParentUuid: wireFolder(get().selectedFolderUuid), Name: name.trim() });
          await loadFolders();
        }),

      uploadFiles: async (list) => {
        if (list.length === 0) return;
        const folder = get().selectedFolderUuid;
        set({ busy: true, uploadProgress: { done: 0, total: list.length, name: list[0].name, fraction: 0 } });
        try {
          for (let i = 0; i < list.length; i++) {
            const file = list[i];
            set({ uploadProgress: { done: i, total: list.length, name: file.name, fraction: 0 } });
            const reply = await uploader(wireFolder(folder), file, false, (fraction) => {
              const p = get().uploadProgress;
              if (p && p.done === i) set({ uploadProgress: { ...p, fraction: Math.max(0, Math.min(1, fraction)) } });
            });
            if (reply.duplicate) {
              const existing = reply.duplicate;
              const choice = await new Promise<DuplicateChoice>((resolve) => {
                answer = resolve;
                set({ pendingDuplicate: { name: file.name, existing } });
              });
              answer = null;
              set({ pendingDuplicate: null });
              if (choice === "move") await client.call("/moveFile", { Uuid: existing.uuid, FolderUuid: wireFolder(folder), Name: file.name });
            }
            set({ uploadProgress: { done: i + 1, total: list.length, name: file.name, fraction: 1 } });
            onStoredChange();
          }
          if (get().selectedFolderUuid === folder) await loadItems(false);
        } catch (err) {
          set({ error: text(err) });
        } finally {
          answer = null;
          set({ busy: false, uploadProgress: null, pendingDuplicate: null });
        }
      },

      resolveDuplicate: (choice) => {
        answer?.(choice);
      },

      openFile: async (id, name) => {
        await action(async () => {
          const r = await client.call("/openFile", { Uuid: id, Name: name });
          // A program or launcher is saved unopened: the bar says where.
          if (r && !r.opened) set({ notice: r.path });
        });
      },

      saveFile: async (id, name) => {
        await action(async () => {
          const path = (await client.call("/saveFile", { Uuid: id, Name: name }))?.path;
          set({ notice: path ?? "" });
        });
      },

      deleteFile: async (id) => {
        await action(async () => {
          await client.call("/deleteFile", { Uuid: id });
          await loadItems(false);
        });
      },

      deleteFolder: async (id) => {
        await action(async () => {
          await client.call("/deleteFolder", { Uuid: id });
          await loadFolders();
          await loadItems(false);
        });
      },

      clearError: () => set({ error: "" }),
      clearNotice: () => set({ notice: "" }),
    };
  });
}

/** Sends a file through /uploadFile with its contents in Base64. */
export function base64Uploader(client: Api): Uploader<File> {
  return async (folder, file, force, onProgress) => {
    const data = await readFileBase64(file);
    const reply = await client.call("/uploadFile", { FolderUuid: folder, Name: file.name, Mime: file.type, DataB64: data, Force: force === true });
    onProgress(1);
    return reply;
  };
}

/**
 * Files of at least this size go through the streamed upload: raw bytes instead of
 * Base64 text in JSON, which the program seals and uploads as they arrive, with the
 * fraction sent shown as they go. Base64 in JSON costs several times the file in
 * memory, so the program takes at most 2 MiB of request on /uploadFile; files below
 * this bound stay well within it.
 */
export const STREAM_UPLOAD_BYTES = 1 << 20;

/** Small files through /uploadFile, large ones through /uploadFileStream. */
export function fileUploader(client: Api & Pick<ApiClient, "uploadFileStream">): Uploader<File> {
  const small = base64Uploader(client);
  return async (folder, file, force, onProgress) => {
    if (file.size < STREAM_UPLOAD_BYTES) return small(folder, file, force, onProgress);
    const data = await file.arrayBuffer();
    const reply = await client.uploadFileStream(folder, file.name, file.type, data, force, onProgress);
    onProgress(1);
    return reply;
  };
}

export const useFiles = createFilesStore<File>(
  api(),
  fileUploader(api()),
  () => void useStatus.getState().refresh(),
  () => t("common.somethingWrong"),
);
