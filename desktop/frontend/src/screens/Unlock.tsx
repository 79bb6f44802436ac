// The unlock screen with its sub-screens: the password form, recovery with the
// phrase, setting a new password, and waiting for another device's approval.
import { ArrowLeft, ChevronRight, KeyRound, LogIn, RotateCcw, Smartphone, TriangleAlert } from "lucide-react";
import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { AccessCard, CardHeading } from "../components/shell";
import { Button, Dialog, ErrorBox, Field, Input, PasswordInput, Spinner, TextArea, WarningBox } from "../components/ui";
import { useAction } from "../components/useAction";
import { useT } from "../i18n";
import { api, errorCode, errorText } from "../lib/api";
import { formatDeviceId } from "../lib/format";
import { joinOutcome } from "../lib/logic";
import { useStatus } from "../stores/status";

type Sub = "none" | "phrase" | "password";

export const JOIN_POLL_MS = 1500;

export function UnlockScreen({ onBack }: { onBack?: () => void }) {
  const refresh = useStatus((s) => s.refresh);
  const storedEmail = useStatus((s) => s.status?.email ?? "");
  const [sub, setSub] = useState<Sub>("none");
  const [waiting, setWaiting] = useState(false);
  const [denied, setDenied] = useState(false);
  const [error, setError] = useState("");
  const [email, setEmail] = useState(storedEmail);
  const [helpOpen, setHelpOpen] = useState(false);

  // Whatever the unlock path, a pending answer means another device must approve.
  const afterUnlock = async (pending: boolean) => {
    if (pending) {
      setSub("none");
      setDenied(false);
      setError("");
      setWaiting(true);
    } else {
      await refresh();
    }
  };

  let body: ReactNode;
  if (waiting) {
    body = (
      <Waiting
        onApproved={() => {
          setWaiting(false);
          void refresh();
        }}
        onDenied={() => {
          setWaiting(false);
          setDenied(true);
        }}
        onError={(text) => {
          setWaiting(false);
          setError(text);
        }}
        onCancel={() => setWaiting(false)}
      />
    );
  } else if (sub === "phrase") {
    body = (
      <PhraseForm
        email={email}
        setEmail={setEmail}
        onBack={() => setSub("none")}
        onAccepted={() => setSub("password")}
      />
    );
  } else if (sub === "password") {
    body = <NewPasswordForm onBack={() => setSub("none")} onDone={afterUnlock} />;
  } else {
    body = (
      <PasswordForm
        email={email}
        setEmail={setEmail}
        denied={denied}
        error={error}
        setError={setError}
        onSubmitted={(pending) => {
          setDenied(false);
          return afterUnlock(pending);
        }}
        onTrouble={() => setHelpOpen(true)}
        onBack={onBack}
      />
    );
  }

  return (
    <AccessCard>
      {body}
      <HelpDialog
        open={helpOpen}
        onClose={() => setHelpOpen(false)}
        onPhrase={() => {
          setHelpOpen(false);
          setError("");
          setSub("phrase");
        }}
      />
    </AccessCard>
  );
}

function PasswordForm({
  email,
  setEmail,
  denied,
  error,
  setError,
  onSubmitted,
  onTrouble,
  onBack,
}: {
  email: string;
  setEmail: (v: string) => void;
  denied: boolean;
  error: string;
  setError: (v: string) => void;
  onSubmitted: (pending: boolean) => Promise<void>;
  onTrouble: () => void;
  onBack?: () => void;
}) {
  const t = useT();
  const id = useId();
  const [password, setPassword] = useState("");
  // The error line belongs to the screen, which also shows why a device was denied.
  const refreshStatus = useStatus((s) => s.refresh);
  // A removed device is told so by the warning above the form (kept across restarts),
  // not by the server's refusal as an error line.
  const { busy, run } = useAction({
    onError: (text, err) => {
      setError(errorCode(err) === "device_revoked" ? "" : text);
      if (errorCode(err) === "device_revoked") void refreshStatus();
    },
  });
  const ended = useStatus((s) => s.status?.sessionEnded);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (password === "" || busy) return;
    setError("");
    await run(async () => {
      const pending = (await api().call("/unlock", { Email: email, Password: password }))?.pending === true;
      await onSubmitted(pending);
    });
  };

  return (
    <form onSubmit={submit} noValidate data-testid="unlock-form">
      <CardHeading title={t("unlock.title")} subtitle={t("unlock.subtitle")} />
      <div className="space-y-4">
        {denied && <WarningBox>{t("unlock.waiting.denied")}</WarningBox>}
        {ended && (
          <div data-testid="session-ended">
            <WarningBox>{t(ended === "device_removed" ? "unlock.ended.device_removed" : "unlock.ended.password_changed")}</WarningBox>
          </div>
        )}
        <Field label={t("unlock.email")} htmlFor={id + "email"}>
          <Input
            id={id + "email"}
            type="email"
            autoComplete="email"
            autoFocus={email === ""}
            placeholder={t("unlock.emailPlaceholder")}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </Field>
        <Field label={t("unlock.password")} htmlFor={id + "pw"}>
          <PasswordInput
            id={id + "pw"}
            autoComplete="current-password"
            autoFocus={email !== ""}
            placeholder={t("unlock.passwordPlaceholder")}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
        <div className="flex items-center gap-2 pt-1">
          {onBack && (
            <Button variant="ghost" onClick={onBack} disabled={busy}>
              <ArrowLeft className="size-4" aria-hidden />
              {t("onboard.choose.back")}
            </Button>
          )}
          <Button type="submit" className="flex-1" busy={busy} disabled={password === ""}>
            {!busy && <LogIn className="size-4" aria-hidden />}
            {t("unlock.submit")}
          </Button>
        </div>
        <div className="text-center">
          <button
            type="button"
            onClick={onTrouble}
            className="rounded-sm text-sm text-muted-foreground underline-offset-4 hover:text-foreground hover:underline"
          >
            {t("unlock.trouble")}
          </button>
        </div>
      </div>
    </form>
  );
}

function HelpOption({
  icon,
  title,
  body,
  onClick,
  tone = "default",
}: {
  icon: ReactNode;
  title: string;
  body?: string;
  onClick?: () => void;
  tone?: "default" | "destructive";
}) {
  const content = (
    <>
      <div
        className={
          "flex size-9 shrink-0 items-center justify-center rounded-lg " +
          (tone === "destructive" ? "bg-destructive/10 text-destructive" : "bg-primary/10 text-primary")
        }
      >
        {icon}
      </div>
      <div className="min-w-0 flex-1">
        <div className={"text-sm font-semibold " + (tone === "destructive" ? "text-destructive" : "")}>{title}</div>
        {body && <div className="mt-0.5 text-sm text-muted-foreground">{body}</div>}
      </div>
      {onClick && <ChevronRight className="size-4 shrink-0 text-muted-foreground" aria-hidden />}
    </>
  );
  if (!onClick) return <div className="flex items-start gap-3 rounded-lg border border-border p-3">{content}</div>;
  return (
    <button
      type="button"
      onClick={onClick}
      className="flex w-full items-start gap-3 rounded-lg border border-border p-3 text-left transition-colors hover:bg-muted/60 focus-visible:outline-2 focus-visible:outline-ring"
    >
      {content}
    </button>
  );
}

function HelpDialog({ open, onClose, onPhrase }: { open: boolean; onClose: () => void; onPhrase: () => void }) {
  const t = useT();
  const refresh = useStatus((s) => s.refresh);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    if (open) {
      setConfirming(false);
      setBusy(false);
      setError("");
    }
  }, [open]);

  const reset = async () => {
    setBusy(true);
    setError("");
    try {
      await api().call("/reset", { Confirm: true });
      await refresh();
      onClose();
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
      setBusy(false);
    }
  };

  if (confirming) {
    return (
      // A dialog of its own (key), so that it takes the focus when it replaces the help.
      <Dialog
        key="switch"
        open={open}
        onClose={() => !busy && onClose()}
        title={t("unlock.switch.title")}
        footer={
          <>
            <Button variant="outline" onClick={() => setConfirming(false)} disabled={busy} data-autofocus>
              {t("unlock.switch.cancel")}
            </Button>
            <Button variant="destructive" onClick={reset} busy={busy}>
              {t("unlock.switch.confirm")}
            </Button>
          </>
        }
      >
        <div className="space-y-3">
          <div className="flex items-start gap-2 rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">
            <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
            <p>{t("unlock.switch.body")}</p>
          </div>
          {error && <ErrorBox>{error}</ErrorBox>}
        </div>
      </Dialog>
    );
  }
  return (
    <Dialog open={open} onClose={onClose} title={t("unlock.trouble")} description={t("unlock.help.subtitle")}>
      <div className="space-y-2.5">
        <HelpOption
          icon={<KeyRound className="size-4.5" />}
          title={t("unlock.help.phraseTitle")}
          body={t("unlock.help.phraseBody")}
          onClick={onPhrase}
        />
        <HelpOption
          icon={<Smartphone className="size-4.5" />}
          title={t("unlock.help.deviceTitle")}
          body={t("unlock.help.deviceBody")}
        />
        <HelpOption
          icon={<RotateCcw className="size-4.5" />}
          title={t("unlock.switch.action")}
          onClick={() => setConfirming(true)}
          tone="destructive"
        />
        <p className="pt-2 text-xs leading-relaxed text-muted-foreground">{t("unlock.help.lost")}</p>
      </div>
    </Dialog>
  );
}

function PhraseForm({
  email,
  setEmail,
  onBack,
  onAccepted,
}: {
  email: string;
  setEmail: (v: string) => void;
  onBack: () => void;
  onAccepted: () => void;
}) {
  const t = useT();
  const id = useId();
  const [phrase, setPhrase] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (phrase.trim() === "" || busy) return;
    setBusy(true);
    setError("");
    try {
      await api().call("/recoverWithPhrase", { Email: email, Phrase: phrase.trim() });
      onAccepted();
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
      setBusy(false);
    }
  };

  return (
    <form onSubmit={submit} noValidate data-testid="unlock-phrase">
      <CardHeading title={t("unlock.recover.phraseTitle")} subtitle={t("unlock.recover.phraseBody")} />
      <div className="space-y-4">
        <Field label={t("unlock.email")} htmlFor={id + "email"}>
          <Input
            id={id + "email"}
            type="email"
            autoComplete="email"
            placeholder={t("unlock.emailPlaceholder")}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </Field>
        <Field label={t("unlock.recover.phraseLabel")} htmlFor={id + "phrase"}>
          <TextArea
            id={id + "phrase"}
            rows={3}
            autoFocus
            className="resize-none font-mono"
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder={t("unlock.recover.phrasePlaceholder")}
            value={phrase}
            onChange={(e) => setPhrase(e.target.value)}
          />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
        <div className="flex items-center gap-2 pt-1">
          <Button variant="ghost" onClick={onBack} disabled={busy}>
            <ArrowLeft className="size-4" aria-hidden />
            {t("unlock.recover.back")}
          </Button>
          <Button type="submit" className="flex-1" busy={busy} disabled={phrase.trim() === ""}>
            {t("unlock.recover.continue")}
          </Button>
        </div>
      </div>
    </form>
  );
}

function NewPasswordForm({ onBack, onDone }: { onBack: () => void; onDone: (pending: boolean) => Promise<void> }) {
  const t = useT();
  const id = useId();
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const { busy, error, setError, run } = useAction();

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (password !== confirm) {
      setError(t("unlock.recover.mismatch"));
      return;
    }
    await run(async () => {
      const pending = (await api().call("/resetPassword", { Password: password }))?.pending === true;
      await onDone(pending);
    });
  };

  return (
    <form onSubmit={submit} noValidate data-testid="unlock-newpassword">
      <CardHeading title={t("unlock.recover.newPasswordTitle")} subtitle={t("unlock.recover.newPasswordBody")} />
      <div className="space-y-4">
        <Field label={t("unlock.recover.newPassword")} htmlFor={id + "pw"}>
          <PasswordInput
            id={id + "pw"}
            autoFocus
            autoComplete="new-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </Field>
        <Field label={t("unlock.recover.confirm")} htmlFor={id + "confirm"}>
          <PasswordInput
            id={id + "confirm"}
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
        <div className="flex items-center gap-2 pt-1">
          <Button variant="ghost" onClick={onBack} disabled={busy}>
            <ArrowLeft className="size-4" aria-hidden />
            {t("unlock.recover.back")}
          </Button>
          <Button type="submit" className="flex-1" busy={busy} disabled={password === ""}>
            {t("unlock.recover.submit")}
          </Button>
        </div>
      </div>
    </form>
  );
}

/** Polls the join attempt until it is decided or the user cancels. */
function Waiting({
  onApproved,
  onDenied,
  onError,
  onCancel,
}: {
  onApproved: () => void;
  onDenied: () => void;
  onError: (text: string) => void;
  onCancel: () => void;
}) {
  const t = useT();
  const handlers = useRef({ onApproved, onDenied, onError });
  handlers.current = { onApproved, onDenied, onError };
  const fallback = useRef("");
  fallback.current = t("common.somethingWrong");
  const [deviceId, setDeviceId] = useState("");

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const reply = await api().call("/joinStatus", {});
        if (stopped) return;
        if (reply.deviceId) setDeviceId(reply.deviceId);
        const outcome = joinOutcome(reply, fallback.current);
        if (outcome) {
          stopped = true;
          if (outcome.kind === "approved") handlers.current.onApproved();
          else if (outcome.kind === "denied") handlers.current.onDenied();
          else handlers.current.onError(outcome.text);
          return;
        }
      } catch {
        // A failed poll changes nothing; the next one asks again.
      }
      if (!stopped) timer = setTimeout(poll, JOIN_POLL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, []);

  const cancel = () => {
    api()
      .call("/joinCancel", {})
      .catch(() => {});
    onCancel();
  };

  return (
    <div data-testid="unlock-waiting">
      <CardHeading title={t("unlock.waiting.title")} subtitle={t("unlock.waiting.body")} />
      <div className="space-y-5">
        <div className="flex items-center gap-3 rounded-lg border border-border bg-muted/50 px-4 py-4">
          <div className="flex size-9 items-center justify-center rounded-full bg-primary/10 text-primary">
            <Smartphone className="size-4.5" aria-hidden />
          </div>
          <span className="flex-1 text-sm font-medium">{t("unlock.waiting.spinner")}</span>
          <Spinner className="size-5 text-primary" />
        </div>
        {deviceId && (
          <div className="space-y-1.5 text-center">
            <div className="text-xs font-medium text-muted-foreground">{t("unlock.waiting.deviceId")}</div>
            <div className="font-mono text-lg font-semibold tracking-wider select-all" data-testid="join-device-id">
              {formatDeviceId(deviceId)}
            </div>
            <p className="text-xs text-muted-foreground">{t("unlock.waiting.compare")}</p>
          </div>
        )}
        <Button variant="outline" className="w-full" onClick={cancel} autoFocus>
          {t("common.cancel")}
        </Button>
      </div>
    </div>
  );
}
