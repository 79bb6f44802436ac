// The Devices tab: the archive's devices (this one marked) with "Remove device" for
// the others, and the archive password change while unlocked.
import { KeyRound, Laptop, Trash2 } from "lucide-react";
import { useCallback, useEffect, useId, useState } from "react";
import { Button, ConfirmDialog, ErrorBox, Field, PasswordInput } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { useLocale, useT } from "../../i18n";
import { api, errorText, type DeviceEntry } from "../../lib/api";
import { dayDate } from "../../lib/format";
import { toast } from "../../stores/toast";
import { SectionHead } from "./controls";

export function DevicesTab() {
  const t = useT();
  const locale = useLocale();
  const [devices, setDevices] = useState<DeviceEntry[] | null>(null);
  const [ask, setAsk] = useState<DeviceEntry | null>(null);
  const { busy, error, setError, run } = useAction();

  const load = useCallback(async () => {
    try {
      setDevices((await api().call("/devices", {})).devices);
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
    }
  }, [t, setError]);
  useEffect(() => {
    void load();
  }, [load]);

  const label = (d: DeviceEntry) =>
    d.thisDevice ? t("devices.thisDevice") : d.name || t("devices.unnamed", { id: d.deviceId.slice(0, 6) });

  const remove = async () => {
    if (!ask) return;
    await run(async () => {
      await api().call("/removeDevice", { DeviceId: ask.deviceId });
      toast(t("devices.removed", { name: label(ask) }), "success");
      setAsk(null);
      await load();
    });
  };

  return (
    <div className="space-y-8">
      <section className="space-y-3">
        <SectionHead title={t("devices.title")} desc={t("devices.desc")} />
        <ul className="divide-y divide-border rounded-lg border border-border bg-card" data-testid="device-list">
          {(devices ?? []).map((d) => (
            <li key={d.deviceId} className="flex items-center gap-3 px-3 py-2" data-device={d.deviceId}>
              <Laptop className="size-4 shrink-0 text-muted-foreground" aria-hidden />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{label(d)}</div>
                <div className="truncate text-xs text-muted-foreground">
                  <span className="font-mono">{d.deviceId}</span>
                  {" · "}
                  {d.addedSeq === 0
                    ? d.linkedAt
                      ? t("devices.linkedCreated", { date: dayDate(d.linkedAt, locale) })
                      : t("devices.linkedFirst")
                    : d.linkedAt
                      ? t("devices.linkedOn", { date: dayDate(d.linkedAt, locale) })
                      : t("devices.linkedAt", { n: d.addedSeq })}
                </div>
              </div>
              {!d.thisDevice && (
                <Button variant="outline" size="sm" onClick={() => setAsk(d)} aria-label={t("devices.removeNamed", { name: label(d) })}>
                  <Trash2 className="size-4" aria-hidden />
                  {t("devices.remove")}
                </Button>
              )}
            </li>
          ))}
        </ul>
      </section>
      <ChangePassword />
      {error && <ErrorBox>{error}</ErrorBox>}
      <ConfirmDialog
        open={ask !== null}
        title={t("devices.removeTitle")}
        message={ask ? t("devices.removeBody", { name: label(ask) }) : ""}
        confirmLabel={t("devices.remove")}
        emphasized
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setAsk(null)}
      />
    </div>
  );
}

function ChangePassword() {
  const t = useT();
  const id = useId();
  const [oldPassword, setOld] = useState("");
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const { busy, error, run } = useAction();
  const mismatch = again !== "" && again !== password;

  const submit = () =>
    run(async () => {
      await api().call("/changePassword", { OldPassword: oldPassword, Password: password });
      setOld("");
      setPassword("");
      setAgain("");
      toast(t("password.changed"), "success");
    });

  return (
    <section className="space-y-3">
      <SectionHead title={t("password.title")} desc={t("password.desc")} />
      <form
        className="max-w-sm space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <Field label={t("password.current")} htmlFor={`${id}old`}>
          <PasswordInput id={`${id}old`} value={oldPassword} onChange={(e) => setOld(e.target.value)} autoComplete="current-password" />
        </Field>
        <Field label={t("password.new")} htmlFor={`${id}new`}>
          <PasswordInput id={`${id}new`} value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
        </Field>
        <Field
          label={t("password.again")}
          htmlFor={`${id}again`}
          note={mismatch ? <p className="text-xs text-destructive">{t("password.mismatch")}</p> : undefined}
        >
          <PasswordInput id={`${id}again`} value={again} onChange={(e) => setAgain(e.target.value)} autoComplete="new-password" />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
        <Button type="submit" busy={busy} disabled={!oldPassword || !password || again !== password}>
          {!busy && <KeyRound className="size-4" aria-hidden />}
          {t("password.change")}
        </Button>
      </form>
    </section>
  );
}
