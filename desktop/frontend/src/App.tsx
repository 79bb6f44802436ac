// The root screen: title bar, the content chosen from the status, and the
// layers above it.
import { useEffect } from "react";
import { DevSwitcher, UpdateBanner, UpdateOverlay } from "./components/shell";
import { Spinner } from "./components/ui";
import { ArchiveView } from "./screens/archive/ArchiveView";
import { DeviceApproval } from "./screens/DeviceApproval";
import { Onboarding } from "./screens/Onboarding";
import { UnlockScreen } from "./screens/Unlock";
import { useLocale } from "./i18n";
import { api } from "./lib/api";
import { useStatus } from "./stores/status";

export function App() {
  const status = useStatus((s) => s.status);
  const loading = useStatus((s) => s.loading);
  const refresh = useStatus((s) => s.refresh);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // The program shows a few texts outside the page (the tray menu): tell it the language.
  const locale = useLocale();
  useEffect(() => {
    api()
      .call("/interfaceLanguage", { Locale: locale })
      .catch(() => {});
  }, [locale]);

  let content;
  if (loading && !status) {
    content = (
      <div className="flex h-full items-center justify-center" role="status">
        <Spinner className="size-8 text-muted-foreground" />
      </div>
    );
  } else if (!status || status.state === "onboarding") {
    content = <Onboarding />;
  } else if (status.state === "locked") {
    content = <UnlockScreen />;
  } else {
    content = <ArchiveView />;
  }

  return (
    // The window's own (native) title bar names and moves the window: the interface
    // draws none of its own.
    <div className="flex h-full flex-col bg-background text-foreground">
      <main className="min-h-0 flex-1 overflow-auto">{content}</main>
      {status?.state === "unlocked" && <DeviceApproval />}
      {status?.dev && <DevSwitcher />}
      <UpdateBanner />
      <UpdateOverlay />
    </div>
  );
}
