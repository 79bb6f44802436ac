// The file space: folder tree, files as a list or a grid, upload (button or
// drop) with the duplicate question, open, save and delete.
import {
  ChevronDown,
  ChevronRight,
  Download,
  ExternalLink,
  File as FileIcon,
  FileArchive,
  FileAudio,
  FileCode,
  FileImage,
  FileSpreadsheet,
  FileText,
  FileVideo,
  Folder,
  FolderOpen,
  FolderPlus,
  LayoutGrid,
  List,
  Presentation,
  Trash2,
  Upload,
  X,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button, ConfirmDialog, Dialog, EmptyState, ErrorBox, Input, ProgressBar, Spinner, cn } from "../../components/ui";
import { useLocale, useT } from "../../i18n";
import { api, type FileRecord } from "../../lib/api";
import { fileFolderName, fileKind, folderTree, type FileKind, type FolderNode } from "../../lib/archive";
import { cleanName, formatBytes, shortDate } from "../../lib/format";
import { folderOf } from "../../lib/saved";
import { useFiles } from "../../stores/files";
import { toast } from "../../stores/toast";
import { StorageBlock } from "./MailSidebar";
import { isTextTarget, overlayOpen } from "./keys";

const VIEW_KEY = "vl.filesView";
const SKIP_FILE_KEY = "vl.skipFileDeleteConfirm";
const SKIP_FOLDER_KEY = "vl.skipFolderDeleteConfirm";

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A full or missing storage only forgets the choice.
  }
}

const KIND_ICONS: Record<FileKind, { icon: typeof FileIcon; color: string }> = {
  image: { icon: FileImage, color: "text-sky-500" },
  pdf: { icon: FileText, color: "text-red-500" },
  audio: { icon: FileAudio, color: "text-purple-500" },
  video: { icon: FileVideo, color: "text-pink-500" },
  archive: { icon: FileArchive, color: "text-amber-500" },
  sheet: { icon: FileSpreadsheet, color: "text-green-600" },
  slides: { icon: Presentation, color: "text-orange-500" },
  doc: { icon: FileText, color: "text-blue-500" },
  text: { icon: FileCode, color: "text-yellow-500" },
  file: { icon: FileIcon, color: "text-muted-foreground" },
};

function TypeIcon({ file, className }: { file: FileRecord; className: string }) {
  const kind = fileKind(file.name, file.mime);
  const { icon: Icon, color } = KIND_ICONS[kind];
  return <Icon className={cn(className, color)} aria-hidden data-kind={kind} />;
}

export function FilesPane() {
  const t = useT();
  const folders = useFiles((s) => s.folders);
  const selected = useFiles((s) => s.selectedFolderUuid);
  const busy = useFiles((s) => s.busy);
  const [newOpen, setNewOpen] = useState(false);
  const [askFolder, setAskFolder] = useState<FolderNode | null>(null);
  const root = folderTree(folders, t("files.root"));

  const removeFolder = (node: FolderNode) => {
    if (stored(SKIP_FOLDER_KEY) === "1") void useFiles.getState().deleteFolder(node.uuid);
    else setAskFolder(node);
  };

  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-files">
      <aside className="flex w-64 shrink-0 flex-col border-r border-border bg-sidebar" data-region="file-tree">
        <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm font-semibold">
          <FolderOpen className="size-4 text-muted-foreground" aria-hidden />
          <span className="truncate">{t("files.title")}</span>
        </div>
        <nav aria-label={t("files.tree")} className="min-h-0 flex-1 overflow-y-auto p-2">
          <ul role="tree" aria-label={t("files.tree")}>
            <TreeNode node={root} depth={0} onDelete={removeFolder} />
          </ul>
          <Button size="sm" variant="ghost" className="mt-2 w-full justify-start" onClick={() => setNewOpen(true)} disabled={busy}>
            <FolderPlus className="size-4" aria-hidden />
            {t("files.newFolder")}
          </Button>
        </nav>
        <div className="shrink-0 border-t border-border p-3">
          <StorageBlock />
        </div>
      </aside>
      <FileArea folderName={fileFolderName(folders, selected, t("files.root"))} />
      <NewFolderDialog open={newOpen} onClose={() => setNewOpen(false)} parentName={fileFolderName(folders, selected, t("files.root"))} />
      <ConfirmDialog
        open={askFolder !== null}
        title={t("files.confirmDeleteFolderTitle")}
        message={askFolder ? t("files.confirmDeleteFolderBody", { name: askFolder.name }) : ""}
        confirmLabel={t("common.delete")}
        dontAskAgain
        onConfirm={(skip) => {
          if (skip) store(SKIP_FOLDER_KEY, "1");
          const node = askFolder;
          setAskFolder(null);
          if (node) void useFiles.getState().deleteFolder(node.uuid);
        }}
        onCancel={() => setAskFolder(null)}
      />
      <DuplicateDialog />
    </div>
  );
}

function TreeNode({ node, depth, onDelete }: { node: FolderNode; depth: number; onDelete: (n: FolderNode) => void }) {
  const t = useT();
  const [open, setOpen] = useState(true);
  const selected = useFiles((s) => s.selectedFolderUuid);
  const isSel = selected === node.uuid;
  const hasChildren = node.children.length > 0;
  return (
    <li role="treeitem" aria-expanded={hasChildren ? open : undefined} aria-selected={isSel} aria-label={node.name}>
      <div
        className={cn("group flex items-center gap-1 rounded-md pr-1", isSel ? "bg-primary/10 text-primary" : "hover:bg-muted")}
        style={{ paddingLeft: depth * 12 }}
      >
        {hasChildren ? (
          <button
            type="button"
            aria-label={t(open ? "files.collapse" : "files.expand")}
            title={t(open ? "files.collapse" : "files.expand")}
            onClick={() => setOpen((o) => !o)}
            className="flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
          >
            {open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
          </button>
        ) : (
          <span className="size-6 shrink-0" />
        )}
        <button
          type="button"
          onClick={() => void useFiles.getState().selectFolder(node.uuid)}
          aria-current={isSel ? "true" : undefined}
          className={cn("flex min-w-0 flex-1 items-center gap-2 py-1.5 text-left text-sm focus-visible:outline-2 focus-visible:outline-ring", isSel && "font-medium")}
        >
          {node.uuid === "root" ? <FolderOpen className="size-4 shrink-0" aria-hidden /> : <Folder className="size-4 shrink-0" aria-hidden />}
          <span className="truncate">{node.name}</span>
        </button>
        {node.uuid !== "root" && (
          <button
            type="button"
            aria-label={t("files.deleteFolder", { name: node.name })}
            title={t("files.deleteFolder", { name: node.name })}
            onClick={() => onDelete(node)}
            className="flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground opacity-0 group-hover:opacity-100 hover:text-destructive focus-visible:opacity-100 focus-visible:outline-2 focus-visible:outline-ring"
          >
            <Trash2 className="size-3.5" />
          </button>
        )}
      </div>
      {hasChildren && open && (
        <ul role="group">
          {node.children.map((c) => (
            <TreeNode key={c.uuid} node={c} depth={depth + 1} onDelete={onDelete} />
          ))}
        </ul>
      )}
    </li>
  );
}

function NewFolderDialog({ open, onClose, parentName }: { open: boolean; onClose: () => void; parentName: string }) {
  const t = useT();
  const [name, setName] = useState("");
  const busy = useFiles((s) => s.busy);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) setName("");
  }, [open]);
  const submit = async () => {
    if (name.trim() === "" || busy) return;
    if (await useFiles.getState().createFolder(name)) onClose();
  };
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={t("files.newFolder")}
      description={t("files.newFolderDesc", { name: parentName })}
      initialFocus={input}
      footer={
        <>
          <Button variant="outline" onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button onClick={() => void submit()} disabled={name.trim() === "" || busy} busy={busy}>
            {t("common.create")}
          </Button>
        </>
      }
    >
      <Input
        ref={input}
        aria-label={t("files.newFolderName")}
        placeholder={t("files.newFolderName")}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void submit();
          }
        }}
      />
    </Dialog>
  );
}

function FileArea({ folderName }: { folderName: string }) {
  const t = useT();
  const locale = useLocale();
  const items = useFiles((s) => s.items);
  const loading = useFiles((s) => s.loading);
  const busy = useFiles((s) => s.busy);
  const progress = useFiles((s) => s.uploadProgress);
  const error = useFiles((s) => s.error);
  const notice = useFiles((s) => s.notice);
  const [view, setView] = useState<"list" | "grid">(() => (stored(VIEW_KEY) === "grid" ? "grid" : "list"));
  const [selected, setSelected] = useState<string | null>(null);
  const [askFile, setAskFile] = useState<FileRecord | null>(null);
  const [dragging, setDragging] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const itemsNow = useRef(items);
  itemsNow.current = items;

  const chooseView = (v: "list" | "grid") => {
    setView(v);
    store(VIEW_KEY, v);
  };

  const removeFile = (f: FileRecord) => {
    if (stored(SKIP_FILE_KEY) === "1") void useFiles.getState().deleteFile(f.uuid);
    else setAskFile(f);
  };
  const removeRef = useRef(removeFile);
  removeRef.current = removeFile;

  // The Delete key removes the selected file, the same way as its button.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Delete" || isTextTarget(e.target) || overlayOpen()) return;
      const f = itemsNow.current.find((x) => x.uuid === selected);
      if (!f) return;
      e.preventDefault();
      removeRef.current(f);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [selected]);

  const upload = (list: FileList | null) => {
    const files = list ? Array.from(list) : [];
    if (files.length > 0) void useFiles.getState().uploadFiles(files);
  };

  const actions = (f: FileRecord): ReactNode => (
    <div className="flex shrink-0 items-center gap-0.5 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
      <IconButton label={t("files.openFile", { name: f.name })} onClick={() => void useFiles.getState().openFile(f.uuid, f.name)}>
        <ExternalLink className="size-3.5" />
      </IconButton>
      <IconButton label={t("files.saveFile", { name: f.name })} onClick={() => void useFiles.getState().saveFile(f.uuid, f.name)}>
        <Download className="size-3.5" />
      </IconButton>
      <IconButton label={t("files.deleteFile", { name: f.name })} onClick={() => removeFile(f)} danger>
        <Trash2 className="size-3.5" />
      </IconButton>
    </div>
  );

  let content: ReactNode;
  if (loading) {
    content = (
      <div className="flex h-full items-center justify-center" role="status">
        <Spinner className="size-6 text-muted-foreground" />
      </div>
    );
  } else if (items.length === 0) {
    content = (
      <EmptyState
        icon={<FolderOpen className="size-6" />}
        title={t("files.emptyTitle")}
        description={t("files.emptyBody")}
        action={
          <Button size="sm" onClick={() => picker.current?.click()} disabled={busy}>
            <Upload className="size-3.5" aria-hidden />
            {t("files.uploadFile")}
          </Button>
        }
      />
    );
  } else if (view === "list") {
    content = (
      <ul role="listbox" aria-label={t("files.items")} className="divide-y divide-border" data-view="list">
        {items.map((f) => (
          <li
            key={f.uuid}
            role="option"
            aria-selected={selected === f.uuid}
            tabIndex={0}
            onClick={() => setSelected(f.uuid)}
            onFocus={() => setSelected(f.uuid)}
            onDoubleClick={() => void useFiles.getState().openFile(f.uuid, f.name)}
            className={cn(
              "group flex items-center gap-3 px-6 py-2.5 outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
              selected === f.uuid ? "bg-primary/10" : "hover:bg-muted/50",
            )}
            data-name={f.name}
          >
            <TypeIcon file={f} className="size-5 shrink-0" />
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-medium">{cleanName(f.name)}</div>
              <div className="text-xs text-muted-foreground">
                {t("files.meta", { size: formatBytes(f.size, locale), date: f.updatedAt > 0 ? shortDate(f.updatedAt, locale) : "" })}
              </div>
            </div>
            {actions(f)}
          </li>
        ))}
      </ul>
    );
  } else {
    content = (
      <ul role="listbox" aria-label={t("files.items")} className="grid grid-cols-[repeat(auto-fill,minmax(140px,1fr))] gap-3 p-6" data-view="grid">
        {items.map((f) => (
          <li
            key={f.uuid}
            role="option"
            aria-selected={selected === f.uuid}
            tabIndex={0}
            onClick={() => setSelected(f.uuid)}
            onFocus={() => setSelected(f.uuid)}
            onDoubleClick={() => void useFiles.getState().openFile(f.uuid, f.name)}
            className={cn(
              "group relative flex flex-col items-center gap-2 rounded-lg border p-4 text-center outline-none focus-visible:ring-2 focus-visible:ring-ring",
              selected === f.uuid ? "border-primary bg-primary/5" : "border-border hover:bg-muted/50",
            )}
            data-name={f.name}
          >
            <TypeIcon file={f} className="size-10" />
            <div className="w-full truncate text-sm font-medium">{cleanName(f.name)}</div>
            <div className="text-xs text-muted-foreground">{formatBytes(f.size, locale)}</div>
            <div className="absolute top-1 right-1">{actions(f)}</div>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <section
      className="relative flex min-w-0 flex-1 flex-col"
      data-region="file-list"
      aria-label={folderName}
      onDragOver={(e) => {
        if (!Array.from(e.dataTransfer.types).includes("Files")) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (!busy) upload(e.dataTransfer.files);
      }}
    >
      <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-6">
        <h1 className="min-w-0 flex-1 truncate text-sm font-semibold">{folderName}</h1>
        <div className="inline-flex rounded-md border border-border p-0.5" role="radiogroup" aria-label={t("files.viewList") + " / " + t("files.viewGrid")}>
          {(["list", "grid"] as const).map((v) => (
            <button
              key={v}
              type="button"
              role="radio"
              aria-checked={view === v}
              aria-label={t(v === "list" ? "files.viewList" : "files.viewGrid")}
              title={t(v === "list" ? "files.viewList" : "files.viewGrid")}
              onClick={() => chooseView(v)}
              className={cn(
                "flex size-7 items-center justify-center rounded focus-visible:outline-2 focus-visible:outline-ring",
                view === v ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:bg-muted",
              )}
            >
              {v === "list" ? <List className="size-4" /> : <LayoutGrid className="size-4" />}
            </button>
          ))}
        </div>
        <Button size="sm" onClick={() => picker.current?.click()} disabled={busy}>
          {progress ? <Spinner className="size-3.5" /> : <Upload className="size-3.5" aria-hidden />}
          {progress ? t("files.uploading", { done: progress.done, total: progress.total }) : t("files.upload")}
        </Button>
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          data-testid="file-picker"
          onChange={(e) => {
            upload(e.target.files);
            e.target.value = "";
          }}
        />
      </div>
      {progress && (
        <div className="shrink-0 space-y-1 border-b border-border px-6 py-2" data-testid="upload-progress">
          <div className="truncate text-xs text-muted-foreground">{t("files.fileProgress", { name: progress.name })}</div>
          <ProgressBar
            value={progress.fraction}
            indeterminate={progress.fraction === 0}
            label={t("files.fileProgress", { name: progress.name })}
          />
        </div>
      )}
      {error && (
        <Bar onDismiss={() => useFiles.getState().clearError()}>
          <ErrorBox>{error}</ErrorBox>
        </Bar>
      )}
      {notice && (
        <Bar onDismiss={() => useFiles.getState().clearNotice()}>
          <div role="status" className="flex flex-wrap items-center gap-2 rounded-md border border-success/40 bg-success/10 px-3 py-2 text-sm">
            <span className="min-w-0 flex-1">
              {t("saved.savedIn", { folder: folderOf(notice) })} — <span className="font-mono text-xs break-all">{notice}</span>
            </span>
            <Button
              size="sm"
              variant="outline"
              onClick={() =>
                void api()
                  .call("/openSaved", { Path: notice })
                  .then((r) => {
                    if (r && !r.opened) toast(t("saved.heldProgram", { kind: r.kind ?? "" }), "error");
                  })
                  .catch(() => toast(t("saved.openFailed"), "error"))
              }
            >
              {t("saved.open")}
            </Button>
            <Button size="sm" variant="outline" onClick={() => void api().call("/showInFolder", { Path: notice }).catch(() => toast(t("saved.openFailed"), "error"))}>
              {t("saved.showInFolder")}
            </Button>
          </div>
        </Bar>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">{content}</div>
      {dragging && (
        <div className="pointer-events-none absolute inset-2 flex items-center justify-center rounded-xl border-2 border-dashed border-primary bg-primary/5 text-sm font-medium text-primary">
          {t("files.dropHere", { name: folderName })}
        </div>
      )}
      <ConfirmDialog
        open={askFile !== null}
        title={t("files.confirmDeleteTitle")}
        message={askFile ? t("files.confirmDeleteBody", { name: askFile.name }) : ""}
        confirmLabel={t("common.delete")}
        dontAskAgain
        onConfirm={(skip) => {
          if (skip) store(SKIP_FILE_KEY, "1");
          const f = askFile;
          setAskFile(null);
          if (f) void useFiles.getState().deleteFile(f.uuid);
        }}
        onCancel={() => setAskFile(null)}
      />
    </section>
  );
}

function Bar({ children, onDismiss }: { children: ReactNode; onDismiss: () => void }) {
  const t = useT();
  return (
    <div className="flex shrink-0 items-start gap-2 px-6 pt-3">
      <div className="min-w-0 flex-1">{children}</div>
      <Button size="sm" variant="ghost" onClick={onDismiss}>
        <X className="size-3.5" aria-hidden />
        {t("common.dismiss")}
      </Button>
    </div>
  );
}

function IconButton({ label, onClick, children, danger }: { label: string; onClick: () => void; children: ReactNode; danger?: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className={cn(
        "flex size-7 items-center justify-center rounded-md text-muted-foreground hover:bg-muted focus-visible:outline-2 focus-visible:outline-ring",
        danger ? "hover:text-destructive" : "hover:text-foreground",
      )}
    >
      {children}
    </button>
  );
}

function DuplicateDialog() {
  const t = useT();
  const pending = useFiles((s) => s.pendingDuplicate);
  const rootName = t("files.root");
  return (
    <Dialog
      open={pending !== null}
      onClose={() => useFiles.getState().resolveDuplicate("skip")}
      title={t("files.dup.title")}
      description={
        pending
          ? t("files.dup.body", { existingName: pending.existing.name, path: pending.existing.folderPath ? String(pending.existing.folderPath) : rootName })
          : undefined
      }
      footer={
        <>
          <Button variant="outline" onClick={() => useFiles.getState().resolveDuplicate("move")}>
            {t("files.dup.replace")}
          </Button>
          <Button onClick={() => useFiles.getState().resolveDuplicate("skip")} data-autofocus>
            {t("files.dup.skip")}
          </Button>
        </>
      }
    />
  );
}
