// The Security tab: lock now, ask for the password at every start, lock after idle
// minutes.
import { Lock } from "lucide-react";
import { useEffect, useId, useState } from "react";
import { Button, ErrorBox } from "../../components/ui";
import { useT } from "../../i18n";
import { api, errorText } from "../../lib/api";
import { IDLE_CHOICES, lockNow, useLockPrefs } from "../../stores/lock";
import { OptionButton, SectionHead } from "./controls";

export function SecurityTab() {
  const t = useT();
  const id = useId();
  const idleMinutes = useLockPrefs((s) => s.idleMinutes);
  const setIdleMinutes = useLockPrefs((s) => s.setIdleMinutes);
  const [askAtStart, setAskAtStart] = useState<boolean | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let stale = false;
    api()
      .call("/lockSettings", {})
      .then((s) => !stale && setAskAtStart(s.askAtStart))
      .catch((err) => !stale && setError(errorText(err, t("common.somethingWrong"))));
    return () => {
      stale = true;
    };
  }, [t]);

  const toggleAsk = async (next: boolean) => {
    setError("");
    try {
      setAskAtStart((await api().call("/setLockSettings", { AskAtStart: next })).askAtStart);
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
    }
  };

  return (
    <div className="space-y-8">
      <section className="space-y-3">
        <SectionHead title={t("security.lockTitle")} desc={t("security.lockDesc")} />
        <Button
          variant="outline"
          busy={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await lockNow();
            } catch (err) {
              setError(errorText(err, t("common.somethingWrong")));
              setBusy(false);
            }
          }}
        >
          {!busy && <Lock className="size-4" aria-hidden />}
          {t("security.lockNow")}
        </Button>
      </section>
      <section className="space-y-3">
        <label className="flex items-start gap-3 text-sm" htmlFor={`${id}ask`}>
          <input
            id={`${id}ask`}
            type="checkbox"
            className="mt-0.5 size-4 accent-primary"
            checked={askAtStart === true}
            disabled={askAtStart === null}
            onChange={(e) => void toggleAsk(e.target.checked)}
          />
          <span>
            <span className="block font-medium">{t("security.askAtStart")}</span>
            <span className="block text-muted-foreground">{t("security.askAtStartDesc")}</span>
          </span>
        </label>
      </section>
      <section className="space-y-3">
        <SectionHead title={t("security.idleTitle")} desc={t("security.idleDesc")} />
        <div className="flex flex-wrap gap-2" role="group" aria-label={t("security.idleTitle")}>
          {IDLE_CHOICES.map((m) => (
            <OptionButton key={m} chosen={idleMinutes === m} onClick={() => setIdleMinutes(m)}>
              {m === 0 ? t("security.idleNever") : t("security.idleMinutes", { n: m })}
            </OptionButton>
          ))}
        </div>
      </section>
      {error && <ErrorBox>{error}</ErrorBox>}
    </div>
  );
}
