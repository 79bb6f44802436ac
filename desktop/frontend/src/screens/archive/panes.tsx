// The sections of the archive view that are not a screen file of their own:
// the mail browser's three columns (or the connect form while no account
// exists) and the settings section.
import { MailPlus } from "lucide-react";
import { EmptyState } from "../../components/ui";
import { useT } from "../../i18n";
import { useMail } from "../../stores/mail";
import { ConnectForm } from "./Accounts";
import { MailSidebar } from "./MailSidebar";
import { MessageList } from "./MessageList";
import { ReadingPane } from "./ReadingPane";

export { FilesPane } from "./FilesPane";
export { TrashPane } from "./TrashPane";
export { SettingsPane } from "../settings/SettingsPane";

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
