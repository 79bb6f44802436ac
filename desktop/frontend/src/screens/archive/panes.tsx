// The sections of the archive view. Each keeps its layout columns and heading;
// the lists and actions inside them are added section by section.
import { FolderOpen, Mail, Settings, Trash2 } from "lucide-react";
import type { ReactNode } from "react";
import { useT } from "../../i18n";

function PaneHeader({ icon, title }: { icon: ReactNode; title: string }) {
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm font-semibold">
      <span className="text-muted-foreground">{icon}</span>
      <span className="truncate">{title}</span>
    </div>
  );
}

export function MailPane() {
  const t = useT();
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-mail">
      <aside className="flex w-72 shrink-0 flex-col border-r border-border bg-sidebar" data-region="mail-sidebar">
        <PaneHeader icon={<Mail className="size-4" />} title={t("brand.name")} />
        <div className="min-h-0 flex-1 overflow-y-auto" />
      </aside>
      <section className="flex w-96 shrink-0 flex-col border-r border-border" data-region="message-list">
        <div className="h-12 shrink-0 border-b border-border" />
        <div className="min-h-0 flex-1 overflow-y-auto" />
      </section>
      <section className="flex min-w-0 flex-1 flex-col" data-region="reading-pane" />
    </div>
  );
}

export function FilesPane() {
  const t = useT();
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-files">
      <aside className="flex w-64 shrink-0 flex-col border-r border-border bg-sidebar" data-region="file-tree">
        <PaneHeader icon={<FolderOpen className="size-4" />} title={t("files.title")} />
        <div className="min-h-0 flex-1 overflow-y-auto" />
      </aside>
      <section className="flex min-w-0 flex-1 flex-col" data-region="file-list">
        <div className="h-12 shrink-0 border-b border-border" />
        <div className="min-h-0 flex-1 overflow-y-auto" />
      </section>
    </div>
  );
}

export function TrashPane() {
  const t = useT();
  return (
    <section className="flex min-w-0 flex-1 flex-col" data-testid="pane-trash">
      <PaneHeader icon={<Trash2 className="size-4" />} title={t("trash.title")} />
      <div className="min-h-0 flex-1 overflow-y-auto" data-region="trash-list" />
    </section>
  );
}

export function SettingsPane() {
  const t = useT();
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-settings">
      <aside className="flex w-60 shrink-0 flex-col border-r border-border bg-sidebar" data-region="settings-tabs">
        <PaneHeader icon={<Settings className="size-4" />} title={t("settings.title")} />
        <nav className="min-h-0 flex-1 overflow-y-auto" />
      </aside>
      <section className="flex min-w-0 flex-1 flex-col" data-region="settings-content">
        <div className="h-12 shrink-0 border-b border-border" />
        <div className="min-h-0 flex-1 overflow-y-auto" />
      </section>
    </div>
  );
}
