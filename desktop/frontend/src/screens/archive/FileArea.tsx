// The file list of the file space: the folder's files as a list or a grid, the
// upload button and drop target with its progress, and the saved-file notice.
import {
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
  FolderOpen,
  LayoutGrid,
  List,
  Presentation,
  Trash2,
  Upload,
  X,
} from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button, ConfirmDialog, EmptyState, ErrorBox, ProgressBar, Spinner, cn } from "../../components/ui";
import { useLocale, useT } from "../../i18n";
import { api, type FileRecord } from "../../lib/api";
import { fileKind, type FileKind } from "../../lib/archive";
import { storeChoice, storedChoice } from "../../lib/choices";
import { cleanName, formatBytes, shortDate } from "../../lib/format";
import { folderOf } from "../../lib/saved";
import { useFiles } from "../../stores/files";
import { toast } from "../../stores/toast";
import { isTextTarget, overlayOpen } from "./keys";

const VIEW_KEY = "vl.filesView";
const SKIP_FILE_KEY = "vl.skipFileDeleteConfirm";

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

export function FileArea({ folderName }: { folderName: string }) {
  const t = useT();
  const items = useFiles((s) => s.items);
  const loading = useFiles((s) => s.loading);
  const busy = useFiles((s) => s.busy);
  const progress = useFiles((s) => s.uploadProgress);
  const error = useFiles((s) => s.error);
  const notice = useFiles((s) => s.notice);
  const [view, setView] = useState<FilesView>(() => (storedChoice(VIEW_KEY) === "grid" ? "grid" : "list"));
  const [selected, setSelected] = useState<string | null>(null);
  const [askFile, setAskFile] = useState<FileRecord | null>(null);
  const [dragging, setDragging] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const itemsNow = useRef(items);
  itemsNow.current = items;

  const chooseView = (v: FilesView) => {
    setView(v);
    storeChoice(VIEW_KEY, v);
  };

  const removeFile = (f: FileRecord) => {
    if (storedChoice(SKIP_FILE_KEY) === "1") void useFiles.getState().deleteFile(f.uuid);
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
  } else {
    content = <FileItems view={view} items={items} selected={selected} onSelect={setSelected} onDelete={removeFile} />;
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
      {notice && <SavedNotice path={notice} />}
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
          if (skip) storeChoice(SKIP_FILE_KEY, "1");
          const f = askFile;
          setAskFile(null);
          if (f) void useFiles.getState().deleteFile(f.uuid);
        }}
        onCancel={() => setAskFile(null)}
      />
    </section>
  );
}

type FilesView = "list" | "grid";

/** The folder's files as a list or a grid: one row component, laid out per view. */
function FileItems({
  view,
  items,
  selected,
  onSelect,
  onDelete,
}: {
  view: FilesView;
  items: FileRecord[];
  selected: string | null;
  onSelect: (id: string) => void;
  onDelete: (f: FileRecord) => void;
}) {
  const t = useT();
  return (
    <ul
      role="listbox"
      aria-label={t("files.items")}
      className={view === "list" ? "divide-y divide-border" : "grid grid-cols-[repeat(auto-fill,minmax(140px,1fr))] gap-3 p-6"}
      data-view={view}
    >
      {items.map((f) => (
        <FileItem key={f.uuid} file={f} view={view} selected={selected === f.uuid} onSelect={onSelect} onDelete={onDelete} />
      ))}
    </ul>
  );
}

function FileItem({
  file: f,
  view,
  selected,
  onSelect,
  onDelete,
}: {
  file: FileRecord;
  view: FilesView;
  selected: boolean;
  onSelect: (id: string) => void;
  onDelete: (f: FileRecord) => void;
}) {
  const t = useT();
  const locale = useLocale();
  const list = view === "list";
  return (
    <li
      role="option"
      aria-selected={selected}
      tabIndex={0}
      onClick={() => onSelect(f.uuid)}
      onFocus={() => onSelect(f.uuid)}
      onDoubleClick={() => void useFiles.getState().openFile(f.uuid, f.name)}
      className={cn(
        list
          ? "group flex items-center gap-3 px-6 py-2.5 outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset"
          : "group relative flex flex-col items-center gap-2 rounded-lg border p-4 text-center outline-none focus-visible:ring-2 focus-visible:ring-ring",
        list
          ? selected
            ? "bg-primary/10"
            : "hover:bg-muted/50"
          : selected
            ? "border-primary bg-primary/5"
            : "border-border hover:bg-muted/50",
      )}
      data-name={f.name}
    >
      {list ? (
        <>
          <TypeIcon file={f} className="size-5 shrink-0" />
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm font-medium">{cleanName(f.name)}</div>
            <div className="text-xs text-muted-foreground">
              {t("files.meta", { size: formatBytes(f.size, locale), date: f.updatedAt > 0 ? shortDate(f.updatedAt, locale) : "" })}
            </div>
          </div>
          <FileActions file={f} onDelete={onDelete} />
        </>
      ) : (
        <>
          <TypeIcon file={f} className="size-10" />
          <div className="w-full truncate text-sm font-medium">{cleanName(f.name)}</div>
          <div className="text-xs text-muted-foreground">{formatBytes(f.size, locale)}</div>
          <div className="absolute top-1 right-1">
            <FileActions file={f} onDelete={onDelete} />
          </div>
        </>
      )}
    </li>
  );
}

/** Open, save and delete, shown on a row's hover or focus. */
function FileActions({ file: f, onDelete }: { file: FileRecord; onDelete: (f: FileRecord) => void }) {
  const t = useT();
  return (
    <div className="flex shrink-0 items-center gap-0.5 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
      <IconButton label={t("files.openFile", { name: f.name })} onClick={() => void useFiles.getState().openFile(f.uuid, f.name)}>
        <ExternalLink className="size-3.5" />
      </IconButton>
      <IconButton label={t("files.saveFile", { name: f.name })} onClick={() => void useFiles.getState().saveFile(f.uuid, f.name)}>
        <Download className="size-3.5" />
      </IconButton>
      <IconButton label={t("files.deleteFile", { name: f.name })} onClick={() => onDelete(f)} danger>
        <Trash2 className="size-3.5" />
      </IconButton>
    </div>
  );
}

/** Where a saved (or held, unopened) file went, with Open and Show in folder. */
function SavedNotice({ path }: { path: string }) {
  const t = useT();
  return (
    <Bar onDismiss={() => useFiles.getState().clearNotice()}>
      <div role="status" className="flex flex-wrap items-center gap-2 rounded-md border border-success/40 bg-success/10 px-3 py-2 text-sm">
        <span className="min-w-0 flex-1">
          {t("saved.savedIn", { folder: folderOf(path) })} — <span className="font-mono text-xs break-all">{path}</span>
        </span>
        <Button
          size="sm"
          variant="outline"
          onClick={() =>
            void api()
              .call("/openSaved", { Path: path })
              .then((r) => {
                if (r && !r.opened) toast(t("saved.heldProgram", { kind: r.kind ?? "" }), "error");
              })
              .catch(() => toast(t("saved.openFailed"), "error"))
          }
        >
          {t("saved.open")}
        </Button>
        <Button size="sm" variant="outline" onClick={() => void api().call("/showInFolder", { Path: path }).catch(() => toast(t("saved.openFailed"), "error"))}>
          {t("saved.showInFolder")}
        </Button>
      </div>
    </Bar>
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
