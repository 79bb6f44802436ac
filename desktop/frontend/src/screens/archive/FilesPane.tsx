// The file space: folder tree, the file list (FileArea: a list or a grid, upload
// by button or drop, open, save and delete), and the duplicate question.
import { ChevronDown, ChevronRight, Folder, FolderOpen, FolderPlus, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, ConfirmDialog, Dialog, Input, cn } from "../../components/ui";
import { useT } from "../../i18n";
import { fileFolderName, folderTree, type FolderNode } from "../../lib/archive";
import { storeChoice, storedChoice } from "../../lib/choices";
import { useFiles } from "../../stores/files";
import { FileArea } from "./FileArea";
import { StorageBlock } from "./MailSidebar";

const SKIP_FOLDER_KEY = "vl.skipFolderDeleteConfirm";

export function FilesPane() {
  const t = useT();
  const folders = useFiles((s) => s.folders);
  const selected = useFiles((s) => s.selectedFolderUuid);
  const busy = useFiles((s) => s.busy);
  const [newOpen, setNewOpen] = useState(false);
  const [askFolder, setAskFolder] = useState<FolderNode | null>(null);
  const root = folderTree(folders, t("files.root"));

  const removeFolder = (node: FolderNode) => {
    if (storedChoice(SKIP_FOLDER_KEY) === "1") void useFiles.getState().deleteFolder(node.uuid);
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
          if (skip) storeChoice(SKIP_FOLDER_KEY, "1");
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
