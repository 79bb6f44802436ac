// The sections of the archive view that are not a screen file of their own:
// the mail browser's three columns (or the connect form while no account
// exists) and the settings section.
import { MailPlus, Settings, X } from "lucide-react";
import { EmptyState } from "../../components/ui";
import { useT } from "../../i18n";
import { useMail } from "../../stores/mail";
import { useNav } from "../../stores/nav";
import { AccountsSection, ConnectForm } from "./Accounts";
import { MailSidebar } from "./MailSidebar";
import { MessageList } from "./MessageList";
import { ReadingPane } from "./ReadingPane";

export { FilesPane } from "./FilesPane";
export { TrashPane } from "./TrashPane";

export function MailPane() {
  const t = useT();
  const loaded = useMail((s) => s.accountsLoaded);
  const none = useMail((s) => s.accounts.length === 0);
  if (loaded && none) {
    return (
      <div className="min-w-0 flex-1 overflow-y-auto" data-testid="pane-mail-empty">
        <div className="mx-auto flex max-w-lg flex-col items-center gap-6 px-6 py-10">
          <div className="h-auto">
            <EmptyState icon={<MailPlus className="size-6" />} title={t("mail.empty.title")} description={t("mail.empty.desc")} />
          </div>
          <ConnectForm />
        </div>
      </div>
    );
  }
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-mail">
      <MailSidebar />
      <MessageList />
      <ReadingPane />
    </div>
  );
}

/** The settings section; its tabs other than the mail accounts are still to come. */
export function SettingsPane() {
  const t = useT();
  const close = useNav((s) => s.closeSettings);
  return (
    <div className="flex min-w-0 flex-1" data-testid="pane-settings">
      <aside className="flex w-60 shrink-0 flex-col border-r border-border bg-sidebar" data-region="settings-tabs">
        <div className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4 text-sm font-semibold">
          <Settings className="size-4 text-muted-foreground" aria-hidden />
          <span className="truncate">{t("settings.title")}</span>
        </div>
        <nav className="min-h-0 flex-1 overflow-y-auto" />
      </aside>
      <section className="flex min-w-0 flex-1 flex-col" data-region="settings-content">
        <div className="flex h-12 shrink-0 items-center justify-end border-b border-border px-4">
          <button
            type="button"
            onClick={close}
            aria-label={t("settings.close")}
            title={t("settings.close")}
            className="flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-muted hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
          >
            <X className="size-4" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto max-w-3xl p-6">
            <AccountsSection />
          </div>
        </div>
      </section>
    </div>
  );
}
