// Asks the user to allow or deny devices that want to join the archive.
import { Smartphone } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, Dialog } from "../components/ui";
import { useT } from "../i18n";
import { api, errorText, type DeviceRequest } from "../lib/api";
import { formatDeviceId } from "../lib/format";
import { useToasts } from "../stores/toast";

export const APPROVAL_POLL_MS = 2000;

export function DeviceApproval() {
  const t = useT();
  const [current, setCurrent] = useState<DeviceRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const shown = useRef<DeviceRequest | null>(null);
  shown.current = current;
  // Requests answered (or being answered) here: a poll that was running meanwhile still
  // lists them and must not show them again. A failed answer takes its id out again.
  const answered = useRef(new Set<string>());

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const requests = (await api().call("/pendingDeviceRequests", {})).requests;
        const next = requests.find((r) => !answered.current.has(r.requestId));
        if (!stopped && next && shown.current === null) {
          shown.current = next;
          setCurrent(next);
        }
      } catch {
        // The next poll asks again.
      }
      if (!stopped) timer = setTimeout(poll, APPROVAL_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, []);

  const answer = async (approve: boolean) => {
    const req = shown.current;
    if (!req || busy) return;
    setBusy(true);
    answered.current.add(req.requestId);
    try {
      await api().call("/respondDeviceRequest", { RequestId: req.requestId, Approve: approve });
    } catch (err) {
      // The request leaves the screen; one still pending comes back on the next poll.
      answered.current.delete(req.requestId);
      useToasts.getState().show(errorText(err, t("common.somethingWrong")), "error");
    } finally {
      setBusy(false);
      shown.current = null;
      setCurrent(null);
    }
  };

  return (
    <Dialog
      open={current !== null}
      onClose={() => void answer(false)}
      title={t("approve.title")}
      description={t("approve.subtitle")}
      footer={
        <>
          {/* The prompt appears unasked while the user may be typing: a stray Enter or
              Space must deny, never allow. */}
          <Button variant="outline" onClick={() => void answer(false)} disabled={busy} data-autofocus>
            {t("approve.deny")}
          </Button>
          <Button onClick={() => void answer(true)} disabled={busy}>
            {t("approve.allow")}
          </Button>
        </>
      }
    >
      <div className="space-y-3" data-testid="device-approval">
        <div className="flex items-center gap-3 rounded-lg border border-border bg-muted/50 p-3">
          <div className="flex size-10 items-center justify-center rounded-full bg-primary/10 text-primary">
            <Smartphone className="size-5" aria-hidden />
          </div>
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm font-semibold">{current?.name || t("approve.unknownDevice")}</div>
            {current?.deviceId && (
              <div className="mt-0.5 text-xs text-muted-foreground">
                {t("approve.deviceId")}{" "}
                <span
                  className="font-mono text-sm font-semibold tracking-wider text-foreground select-all"
                  data-testid="approval-device-id"
                >
                  {formatDeviceId(current.deviceId)}
                </span>
              </div>
            )}
          </div>
        </div>
        {current?.deviceId && <p className="text-sm text-muted-foreground">{t("approve.compare")}</p>}
        <p className="text-sm text-muted-foreground">{t("approve.body")}</p>
      </div>
    </Dialog>
  );
}
