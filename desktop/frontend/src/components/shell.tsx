// The pieces of the root screen around the content: update overlay
// and banner, development state switcher, and the access screens' card.
import { Check, ShieldCheck, TriangleAlert, Wrench } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useT } from "../i18n";
import type { AppState } from "../lib/api";
import { devStatus, updateFailure, updateOverlay } from "../lib/logic";
import { useStatus } from "../stores/status";
import { Button, cn, Spinner } from "./ui";

/** How often the access screens ask for the status while the update overlay hides them. */
export const OVERLAY_POLL_MS = 3000;

export function UpdateOverlay() {
  const t = useT();
  const status = useStatus((s) => s.status);
  const overlay = updateOverlay(status);
  const shown = overlay !== null;
  const archiveOpen = status?.state === "unlocked";

  // The archive view refreshes the status on its own; the access screens do
  // not, so without this an overlay shown there would never go away.
  useEffect(() => {
    if (!shown || archiveOpen) return;
    const timer = setInterval(() => void useStatus.getState().refresh(), OVERLAY_POLL_MS);
    return () => clearInterval(timer);
  }, [shown, archiveOpen]);

  if (!overlay) return null;
  return (
    <div className="fixed inset-0 z-[200] flex flex-col items-center justify-center gap-4 bg-background text-center" role="status">
      <Spinner className="size-10 text-primary" />
      {overlay.kind === "downloading" ? (
        <div className="space-y-1">
          <p className="text-base font-medium">{t("update.downloading", { version: overlay.version })}</p>
          <p className="text-sm text-muted-foreground">{t("update.downloadingHint")}</p>
        </div>
      ) : (
        <p className="text-base font-medium">{t(overlay.kind === "restarting" ? "update.restarting" : "update.checking")}</p>
      )}
    </div>
  );
}

export function UpdateBanner() {
  const t = useT();
  const status = useStatus((s) => s.status);
  const [dismissed, setDismissed] = useState(false);
  const text = updateFailure(status, dismissed, t("update.failed"));
  if (text === null) return null;
  return (
    <div
      role="alert"
      className="fixed inset-x-0 bottom-0 z-[90] flex items-center gap-3 border-t border-warning/40 bg-card px-4 py-2.5 text-sm shadow-[0_-4px_12px_rgba(0,0,0,0.06)]"
    >
      <TriangleAlert className="size-4 shrink-0 text-warning" aria-hidden />
      <span className="min-w-0 flex-1 break-words" data-testid="update-failed">
        {text}
      </span>
      <Button size="sm" variant="outline" onClick={() => setDismissed(true)}>
        {t("update.failedDismiss")}
      </Button>
    </div>
  );
}

const DEV_STATES: { state: AppState; key: string }[] = [
  { state: "onboarding", key: "dev.onboarding" },
  { state: "locked", key: "dev.locked" },
  { state: "unlocked", key: "dev.unlocked" },
];

/** Development builds only: jumps the interface to a state without telling the program. */
export function DevSwitcher() {
  const t = useT();
  const status = useStatus((s) => s.status);
  const setStatus = useStatus((s) => s.setStatus);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  return (
    <div ref={box} className="fixed right-3 bottom-3 z-[80] flex flex-col items-end gap-2">
      {open && (
        <div className="w-48 animate-dialog-in rounded-lg border border-border bg-card p-1 shadow-xl" role="menu">
          <div className="px-2 py-1.5 text-xs font-medium text-muted-foreground">{t("dev.heading")}</div>
          {DEV_STATES.map(({ state, key }) => {
            const current = status?.state === state;
            return (
              <button
                key={state}
                type="button"
                role="menuitem"
                onClick={() => {
                  setStatus(devStatus(status, state));
                  setOpen(false);
                }}
                className={cn(
                  "flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm hover:bg-muted",
                  current && "bg-primary/10 font-medium text-primary",
                )}
              >
                {t(key)}
                {current && <Check className="size-4" aria-hidden />}
              </button>
            );
          })}
        </div>
      )}
      <Button size="sm" variant="outline" title={t("dev.buttonTitle")} onClick={() => setOpen((o) => !o)} className="shadow-md">
        <Wrench className="size-3.5" aria-hidden />
        {t("dev.button")}
      </Button>
    </div>
  );
}

/** The centred card of the onboarding and unlock screens, under the brand header. */
export function AccessCard({ children }: { children: ReactNode }) {
  const t = useT();
  return (
    <div className="h-full overflow-y-auto bg-gradient-to-b from-background to-muted/60">
      <div className="mx-auto flex min-h-full w-full max-w-md flex-col items-center justify-center gap-6 px-4 py-10">
        <div className="flex flex-col items-center gap-2 text-center">
          <div className="flex size-12 items-center justify-center rounded-xl bg-primary text-primary-foreground shadow-sm">
            <ShieldCheck className="size-6" aria-hidden />
          </div>
          <div className="text-lg font-semibold tracking-tight">{t("brand.product")}</div>
          <div className="text-sm text-muted-foreground">{t("brand.tagline")}</div>
        </div>
        <div className="w-full rounded-xl border border-border bg-card p-6 text-card-foreground shadow-sm">{children}</div>
      </div>
    </div>
  );
}

/** Title and subtitle at the top of an access card. */
export function CardHeading({ title, subtitle }: { title: ReactNode; subtitle?: ReactNode }) {
  return (
    <div className="mb-5 space-y-1.5">
      <h1 className="text-xl leading-tight font-semibold tracking-tight">{title}</h1>
      {subtitle && <p className="text-sm text-muted-foreground">{subtitle}</p>}
    </div>
  );
}
