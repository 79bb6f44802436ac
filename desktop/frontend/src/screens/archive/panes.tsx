// The sections of the archive view that are not a screen file of their own:
// the mail browser's three columns (or the connect form while no account
// exists) and the settings section.
import { MailPlus } from "lucide-react";
import { useRef, type PointerEvent, type ReactNode } from "react";
import { EmptyState } from "../../components/ui";
import { useT } from "../../i18n";
import { useMail } from "../../stores/mail";
import { clampListWidth, usePanes } from "../../stores/panes";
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
      <ListColumn>
        <MessageList />
      </ListColumn>
      <ReadingPane />
    </div>
  );
}

// The message list at the width the user chose; the handle on its right edge drags it
// (or the arrow keys move it), never so far that the reading pane loses its room.
function ListColumn({ children }: { children: ReactNode }) {
  const t = useT();
  const width = usePanes((s) => s.listWidth);
  const setWidth = usePanes((s) => s.setListWidth);
  const box = useRef<HTMLDivElement>(null);
  const room = () => {
    const parent = box.current?.parentElement;
    const left = box.current?.offsetLeft ?? 0;
    return parent ? parent.clientWidth - (left - parent.offsetLeft) : Infinity;
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const start = width;
    const available = room();
    const move = (ev: globalThis.PointerEvent) => setWidth(clampListWidth(start + ev.clientX - startX, available));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return (
    <div ref={box} className="relative flex shrink-0" style={{ width: clampListWidth(width, room()) }} data-testid="list-column">
      {children}
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={t("list.resize")}
        aria-valuenow={width}
        tabIndex={0}
        className="absolute inset-y-0 -right-1 z-10 w-2 cursor-col-resize hover:bg-primary/20 focus-visible:bg-primary/30 focus-visible:outline-2 focus-visible:outline-ring"
        onPointerDown={onPointerDown}
        onKeyDown={(e) => {
          if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
            e.preventDefault();
            setWidth(clampListWidth(width + (e.key === "ArrowRight" ? 24 : -24), room()));
          }
        }}
      />
    </div>
  );
}
