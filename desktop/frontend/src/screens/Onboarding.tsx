// The onboarding flow: choose, create, phrase, confirm, or sign in.
import { ArrowLeft, Check, ChevronRight, Copy, Download, KeyRound, LogIn, Plus } from "lucide-react";
import { useId, useState, type FormEvent, type ReactNode } from "react";
import { AccessCard, CardHeading } from "../components/shell";
import { Button, ErrorBox, Field, Input, PasswordInput, WarningBox } from "../components/ui";
import { useAction } from "../components/useAction";
import { useLanguage, useT } from "../i18n";
import { api, errorText } from "../lib/api";
import { canCreate, drawPositions } from "../lib/logic";
import { useStatus } from "../stores/status";
import { UnlockScreen } from "./Unlock";

type Step = "choose" | "create" | "phrase" | "confirm" | "signin";

export function Onboarding() {
  const [step, setStep] = useState<Step>("choose");
  const [words, setWords] = useState<string[]>([]);
  const [email, setEmail] = useState("");
  const [remembered, setRemembered] = useState(true);

  if (step === "signin") return <UnlockScreen onBack={() => setStep("choose")} />;
  return (
    <AccessCard>
      {step === "choose" && <Choose onCreate={() => setStep("create")} onSignIn={() => setStep("signin")} />}
      {step === "create" && (
        <Create
          onBack={() => setStep("choose")}
          onCreated={(w, address, kept) => {
            setWords(w);
            setEmail(address);
            setRemembered(kept);
            setStep("phrase");
          }}
        />
      )}
      {step === "phrase" && <Phrase words={words} email={email} remembered={remembered} onContinue={() => setStep("confirm")} />}
      {step === "confirm" && <Confirm count={words.length} onBack={() => setStep("phrase")} />}
    </AccessCard>
  );
}

function ChoiceButton({
  icon,
  title,
  body,
  onClick,
  autoFocus,
}: {
  icon: ReactNode;
  title: string;
  body: string;
  onClick: () => void;
  autoFocus?: boolean;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      autoFocus={autoFocus}
      className="group flex w-full items-center gap-4 rounded-xl border border-border bg-card p-4 text-left transition-colors hover:border-primary/50 hover:bg-muted/60 focus-visible:outline-2 focus-visible:outline-ring"
    >
      <div className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-primary/10 text-primary">{icon}</div>
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold">{title}</div>
        <div className="mt-0.5 text-sm text-muted-foreground">{body}</div>
      </div>
      <ChevronRight className="size-4 shrink-0 text-muted-foreground transition-transform group-hover:translate-x-0.5" aria-hidden />
    </button>
  );
}

function Choose({ onCreate, onSignIn }: { onCreate: () => void; onSignIn: () => void }) {
  const t = useT();
  return (
    <div data-testid="onboard-choose">
      <CardHeading title={t("onboard.choose.title")} subtitle={t("onboard.choose.subtitle")} />
      <div className="space-y-3">
        <ChoiceButton
          icon={<Plus className="size-5" />}
          title={t("onboard.choose.createTitle")}
          body={t("onboard.choose.createBody")}
          onClick={onCreate}
        />
        <ChoiceButton
          icon={<LogIn className="size-5" />}
          title={t("onboard.choose.signinTitle")}
          body={t("onboard.choose.signinBody")}
          onClick={onSignIn}
        />
      </div>
    </div>
  );
}

function Create({ onBack, onCreated }: { onBack: () => void; onCreated: (words: string[], email: string, remembered: boolean) => void }) {
  const t = useT();
  const id = useId();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const mismatch = confirm !== "" && confirm !== password;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canCreate(email, password, confirm) || busy) return;
    setBusy(true);
    setError("");
    try {
      const reply = await api().onboard(email, password);
      onCreated((reply?.recoveryPhrase ?? "").split(" "), email, reply?.remembered !== false);
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
      setBusy(false);
    }
  };

  return (
    <form onSubmit={submit} noValidate data-testid="onboard-create">
      <CardHeading title={t("onboard.create.title")} subtitle={t("onboard.create.subtitle")} />
      <div className="space-y-4">
        <Field label={t("onboard.create.email")} htmlFor={id + "email"}>
          <Input
            id={id + "email"}
            type="email"
            autoFocus
            autoComplete="email"
            placeholder={t("onboard.create.emailPlaceholder")}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </Field>
        <Field label={t("onboard.create.password")} htmlFor={id + "pw"}>
          <PasswordInput
            id={id + "pw"}
            autoComplete="new-password"
            placeholder={t("onboard.create.passwordPlaceholder")}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </Field>
        <Field
          label={t("onboard.create.confirm")}
          htmlFor={id + "confirm"}
          note={
            mismatch && (
              <p className="text-xs text-destructive" role="alert">
                {t("onboard.create.mismatch")}
              </p>
            )
          }
        >
          <PasswordInput
            id={id + "confirm"}
            autoComplete="new-password"
            placeholder={t("onboard.create.confirmPlaceholder")}
            value={confirm}
            aria-invalid={mismatch || undefined}
            onChange={(e) => setConfirm(e.target.value)}
          />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
        <div className="flex items-center gap-2 pt-1">
          <Button variant="ghost" onClick={onBack} disabled={busy}>
            <ArrowLeft className="size-4" aria-hidden />
            {t("onboard.choose.back")}
          </Button>
          <Button type="submit" className="flex-1" busy={busy} disabled={!canCreate(email, password, confirm)}>
            {t("onboard.create.submit")}
          </Button>
        </div>
      </div>
    </form>
  );
}

function Phrase({ words, email, remembered, onContinue }: { words: string[]; email: string; remembered: boolean; onContinue: () => void }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const [sheet, setSheet] = useState<{ path: string; opened: boolean } | null>(null);
  const { busy: downloading, error: sheetError, run } = useAction();
  const phrase = words.join(" ");

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(phrase);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      // Nothing to show when the clipboard refuses.
    }
  };

  const download = async () => {
    // On failure the words stay on screen and the error says why there is no sheet.
    const ok = await run(async () => {
      setSheet(await api().call("/recoveryPdf", { Phrase: phrase, Locale: useLanguage.getState().locale, Email: email }));
    });
    if (!ok) setSheet(null);
  };

  const half = Math.ceil(words.length / 2);
  return (
    <div data-testid="onboard-phrase">
      <CardHeading title={t("onboard.phrase.title")} subtitle={t("onboard.phrase.subtitle")} />
      <div className="space-y-4">
        <WarningBox>{t("onboard.phrase.warning")}</WarningBox>
        {!remembered && (
          <div data-testid="no-keyring">
            <WarningBox>{t("onboard.phrase.noKeyring")}</WarningBox>
          </div>
        )}
        <ol className="grid grid-flow-col gap-x-4 gap-y-2 rounded-lg border border-border bg-muted/50 p-4" style={{ gridTemplateRows: `repeat(${half}, minmax(0, auto))` }}>
          {words.map((w, i) => (
            <li key={i} className="flex items-baseline gap-2 font-mono text-sm">
              <span className="w-5 text-right text-xs text-muted-foreground tabular-nums">{i + 1}</span>
              <span className="font-medium" data-testid="phrase-word">
                {w}
              </span>
            </li>
          ))}
        </ol>
        <div className="flex flex-wrap items-center gap-2">
          <Button variant="outline" size="sm" onClick={copy}>
            {copied ? <Check className="size-4 text-success" aria-hidden /> : <Copy className="size-4" aria-hidden />}
            {t("onboard.phrase.copy")}
          </Button>
          <Button variant="outline" size="sm" onClick={download} busy={downloading}>
            {!downloading && <Download className="size-4" aria-hidden />}
            {t("onboard.phrase.download")}
          </Button>
          {copied && (
            <span className="flex items-center gap-1 text-xs font-medium text-success" role="status">
              <Check className="size-3.5" aria-hidden />
              {t("onboard.phrase.copied")}
            </span>
          )}
        </div>
        {sheet && <SavedSheet path={sheet.path} opened={sheet.opened} />}
        {sheetError && <ErrorBox>{sheetError}</ErrorBox>}
        <Button className="w-full" onClick={onContinue}>
          {t("common.continue")}
        </Button>
      </div>
    </div>
  );
}

// Where the sheet went, with the two ways to get at it.
function SavedSheet({ path, opened }: { path: string; opened: boolean }) {
  const t = useT();
  const [error, setError] = useState("");
  const run = (fn: () => Promise<void>) => () => {
    setError("");
    fn().catch((err) => setError(errorText(err, t("saved.openFailed"))));
  };
  return (
    <div role="status" data-testid="sheet-saved" className="space-y-2 rounded-md border border-success/40 bg-success/10 px-3 py-2 text-sm">
      <div>{opened ? t("onboard.phrase.sheetSaved") : t("onboard.phrase.sheetNotOpened")}</div>
      <div className="font-mono text-xs break-all" data-testid="sheet-path">
        {path}
      </div>
      <div className="flex flex-wrap gap-2">
        <Button variant="outline" size="sm" onClick={run(async () => void (await api().call("/openSaved", { Path: path })))}>
          {t("saved.open")}
        </Button>
        <Button variant="outline" size="sm" onClick={run(async () => void (await api().call("/showInFolder", { Path: path })))}>
          {t("saved.showInFolder")}
        </Button>
      </div>
      {error && <ErrorBox>{error}</ErrorBox>}
    </div>
  );
}

function Confirm({ count, onBack }: { count: number; onBack: () => void }) {
  const t = useT();
  const id = useId();
  const refresh = useStatus((s) => s.refresh);
  const [positions] = useState(() => drawPositions(count));
  const [inputs, setInputs] = useState<[string, string]>(["", ""]);
  const [mismatch, setMismatch] = useState(false);
  const [busy, setBusy] = useState(false);
  const ready = inputs[0].trim() !== "" && inputs[1].trim() !== "";

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready || busy) return;
    if (!api().confirmRecoveryWords(inputs, positions)) {
      setMismatch(true);
      return;
    }
    setMismatch(false);
    setBusy(true);
    await refresh();
    setBusy(false);
  };

  return (
    <form onSubmit={submit} noValidate data-testid="onboard-confirm">
      <CardHeading title={t("onboard.confirm.title")} subtitle={t("onboard.confirm.subtitle")} />
      <div className="space-y-4">
        {positions.map((pos, i) => (
          <Field key={pos} label={t("onboard.confirm.word", { n: pos + 1 })} htmlFor={`${id}w${i}`}>
            <Input
              id={`${id}w${i}`}
              className="font-mono"
              autoFocus={i === 0}
              autoComplete="off"
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              value={inputs[i]}
              onChange={(e) => {
                const next: [string, string] = [...inputs];
                next[i] = e.target.value;
                setInputs(next);
              }}
            />
          </Field>
        ))}
        {mismatch && <ErrorBox>{t("onboard.confirm.mismatch")}</ErrorBox>}
        <div className="flex gap-2">
          <Button type="button" variant="ghost" onClick={onBack} disabled={busy}>
            <ArrowLeft className="size-4" aria-hidden />
            {t("onboard.confirm.back")}
          </Button>
          <Button type="submit" className="flex-1" disabled={!ready} busy={busy}>
            <KeyRound className="size-4" aria-hidden />
            {t("onboard.confirm.submit")}
          </Button>
        </div>
      </div>
    </form>
  );
}
