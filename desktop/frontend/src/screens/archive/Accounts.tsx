// Mail accounts: the connect form (also on the empty-mail screen) and the
// account rows with password change, disconnect and removal.
import { Ellipsis, Plug, TriangleAlert } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { Avatar } from "../../components/Avatar";
import { Button, ConfirmDialog, Dialog, ErrorBox, Field, Input, PasswordInput, ProgressBar, WarningBox, cn } from "../../components/ui";
import { useAction } from "../../components/useAction";
import { useLocale, useT, type TFunction } from "../../i18n";
import { api, errorCode, errorText, type Account, type ProviderInfo } from "../../lib/api";
import { percentOf } from "../../lib/archive";
import { displayName, initials } from "../../lib/format";
import { erasureProgressText } from "../../lib/logic";
import { useMail } from "../../stores/mail";
import { useStatus } from "../../stores/status";
import { GapNotice } from "./GapNotice";
import { ProviderChoice, SignInButton, signInFor, type SignInProvider } from "./SignIn";

/** How long after the last keystroke the provider is looked up. */
export const DETECT_DELAY_MS = 250;
const NOTE_MS = 3000;

/** The domain typed after the last "@", when an address is being typed. */
export function typedDomain(email: string): string | null {
  const at = email.lastIndexOf("@");
  if (at < 0 || at === email.length - 1) return null;
  return email.slice(at + 1).trim().toLowerCase();
}

/**
 * What to say when connecting fails. A rejected password gets the provider's own hint
 * when the provider is known to want an app password, else a neutral one: another
 * provider's instructions would only mislead.
 */
export function failureText(err: unknown, t: TFunction, provider?: { name: string; appPassword: boolean } | null): string {
  if (errorCode(err) === "imap_auth_rejected") {
    if (provider?.appPassword && provider.name) return t("accounts.authRejectedAppPassword", { name: provider.name });
    return t("accounts.authRejected");
  }
  return errorText(err, t("common.somethingWrong"));
}

export function accountLabel(a: Account): string {
  return a.displayName || a.email || a.host;
}

export function ConnectForm() {
  const t = useT();
  const [email, setEmail] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [provider, setProvider] = useState<ProviderInfo | null>(null);
  // The sign-in provider the address's domain maps to or was found for it, when this
  // build has one; else the providers the user may choose from, and the choice (kept
  // while the domain stays the same).
  const [signIn, setSignIn] = useState<SignInProvider | null>(null);
  const [choices, setChoices] = useState<SignInProvider[]>([]);
  const [choiceOpen, setChoiceOpen] = useState(false);
  const [chosen, setChosen] = useState<{ domain: string; provider: SignInProvider } | null>(null);
  const { busy, error, run } = useAction({
    text: (err) => failureText(err, t, provider?.known ? { name: provider.name, appPassword: !!provider.requiresAppPassword } : null),
  });
  const [added, setAdded] = useState(false);
  const ids = { email: useId(), name: useId(), password: useId() };

  // The provider is looked up 250 ms after the last keystroke of an address.
  useEffect(() => {
    setProvider(null);
    setSignIn(null);
    setChoices([]);
    if (!email.includes("@") || email.endsWith("@")) return;
    let stale = false;
    const timer = setTimeout(() => {
      api()
        .call("/detectProvider", { Email: email })
        .then((p) => {
          if (!stale) setProvider(p ?? null);
        })
        .catch(() => {});
      signInFor(api(), email)
        .then((o) => {
          if (stale) return;
          setSignIn(o.signIn);
          setChoices(o.providers);
        })
        .catch(() => {});
    }, DETECT_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [email]);

  useEffect(() => {
    if (!added) return;
    const timer = setTimeout(() => setAdded(false), NOTE_MS);
    return () => clearTimeout(timer);
  }, [added]);

  const domain = typedDomain(email);
  const chosenHere = chosen && chosen.domain === domain ? chosen.provider : null;
  // The opened choice closes when the address moves to another domain.
  useEffect(() => setChoiceOpen(false), [domain]);
  const offered = signIn ?? chosenHere;
  const needsAppPassword = !!provider?.known && !!provider.requiresAppPassword;

  let hint = null;
  if (provider && domain) {
    if (needsAppPassword) {
      hint = (
        <WarningBox>
          {t("accounts.hint.appPassword", { name: provider.name })}{" "}
          {provider.manualUrl && (
            <a href={provider.manualUrl} target="_blank" rel="noopener noreferrer" className="font-medium text-primary underline">
              {t("accounts.hint.howTo")}
            </a>
          )}
        </WarningBox>
      );
    } else if (provider.known) {
      hint = <p className="text-xs text-muted-foreground">{t("accounts.hint.detected", { name: provider.name })}</p>;
    } else {
      hint = <p className="text-xs text-muted-foreground">{t("accounts.hint.unknown", { name: domain })}</p>;
    }
  }

  const signedIn = async () => {
    setEmail("");
    setName("");
    setPassword("");
    setAdded(true);
    await useMail.getState().loadAccounts();
    void useStatus.getState().refresh();
  };

  const submit = () =>
    run(async () => {
      await api().call("/connectAccount", { Email: email.trim(), DisplayName: name.trim(), Password: password });
      setEmail("");
      setName("");
      setPassword("");
      setAdded(true);
      await useMail.getState().loadAccounts();
      void useStatus.getState().refresh();
    });

  return (
    <form
      className="w-full space-y-4 rounded-xl border border-border bg-card p-5 text-left"
      aria-label={t("accounts.connectNew")}
      onSubmit={(e) => {
        e.preventDefault();
        if (email.includes("@") && password !== "" && !busy) void submit();
      }}
    >
      <h3 className="text-base font-semibold">{t("accounts.connectNew")}</h3>
      <Field
        label={t("accounts.email")}
        htmlFor={ids.email}
        note={
          <div className="space-y-1.5">
            {domain && domain.includes(".") && (
              <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="provider-line">
                <Avatar seed={domain} initials={initials(displayName(domain))} domain={domain} size={20} />
                {provider?.name || domain}
              </div>
            )}
            {hint}
          </div>
        }
      >
        <Input id={ids.email} type="email" autoComplete="off" value={email} placeholder={t("accounts.emailPlaceholder")} onChange={(e) => setEmail(e.target.value)} />
      </Field>
      {offered && <SignInButton key={offered.id} provider={offered} email={email} name={name} onDone={() => void signedIn()} />}
      <Field label={t("accounts.displayName")} htmlFor={ids.name}>
        <Input id={ids.name} value={name} placeholder={t("accounts.displayNamePlaceholder")} onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label={needsAppPassword ? t("accounts.appPassword") : t("accounts.password")} htmlFor={ids.password}>
        <PasswordInput
          id={ids.password}
          value={password}
          placeholder={needsAppPassword ? t("accounts.appPasswordPlaceholder") : t("accounts.passwordPlaceholder")}
          onChange={(e) => setPassword(e.target.value)}
        />
      </Field>
      {!signIn && domain && domain.includes(".") && (
        <ProviderChoice
          providers={choices.filter((p) => p.id !== chosenHere?.id)}
          open={choiceOpen}
          onOpen={() => setChoiceOpen(true)}
          onChoose={(p) => {
            setChosen({ domain, provider: p });
            setChoiceOpen(false);
          }}
          t={t}
        />
      )}
      {error && <ErrorBox>{error}</ErrorBox>}
      {added && (
        <p role="status" className="text-sm text-success">
          {t("accounts.added")}
        </p>
      )}
      <Button type="submit" disabled={!email.includes("@") || password === ""} busy={busy}>
        <Plug className="size-4" aria-hidden />
        {t("accounts.connect")}
      </Button>
    </form>
  );
}

export function AccountsSection({ focus }: { focus?: string } = {}) {
  const t = useT();
  const accounts = useMail((s) => s.accounts);
  useEffect(() => {
    void useMail.getState().loadAccounts();
  }, []);
  return (
    <div className="space-y-6" data-testid="accounts">
      <div className="space-y-1">
        <h2 className="text-base font-semibold">{t("accounts.connectedTitle")}</h2>
        <p className="text-sm text-muted-foreground">{t("accounts.connectedDesc")}</p>
      </div>
      {accounts.length > 0 && (
        <ul className="divide-y divide-border rounded-xl border border-border">
          {accounts.map((a) => (
            <AccountRow key={a.uuid} account={a} focused={a.uuid === focus} />
          ))}
        </ul>
      )}
      <ConnectForm />
    </div>
  );
}

function AccountRow({ account, focused = false }: { account: Account; focused?: boolean }) {
  const t = useT();
  const [dialog, setDialog] = useState<"password" | "disconnect" | "remove" | null>(null);
  const [updated, setUpdated] = useState(false);
  // A token account that still works offers a new sign-in only from its menu.
  const [menuOpen, setMenuOpen] = useState(false);
  const [reauth, setReauth] = useState(false);
  const name = accountLabel(account);
  const gaps = useStatus((s) => s.status?.sync?.gaps);
  const row = useRef<HTMLLIElement>(null);
  const menuId = useId();
  useEffect(() => {
    if (!updated) return;
    const timer = setTimeout(() => setUpdated(false), NOTE_MS);
    return () => clearTimeout(timer);
  }, [updated]);
  // Opened from the sidebar's "sign in again": the row is brought into view.
  useEffect(() => {
    if (focused) row.current?.scrollIntoView?.({ block: "center" });
  }, [focused]);
  const signedIn = () => {
    setUpdated(true);
    setReauth(false);
    void useMail.getState().loadAccounts();
    void useStatus.getState().refresh();
  };
  const showSignIn = account.signIn && (account.signInNeeded || reauth);

  return (
    <li
      ref={row}
      className={cn("flex flex-wrap items-center gap-3 p-4", focused && "bg-primary/5 ring-2 ring-primary ring-inset")}
      data-account={account.email}
      data-focused={focused ? "true" : undefined}
    >
      <Avatar seed={account.displayName || account.host} initials={initials(account.displayName || displayName(account.email))} domain={account.host} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-sm font-medium">{account.displayName || account.email}</span>
          {!account.connected ? (
            <span className="rounded-full bg-destructive/10 px-2 py-0.5 text-xs text-destructive">{t("accounts.disconnected")}</span>
          ) : account.requiresAppPassword ? (
            <span className="rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">{t("accounts.appPassword")}</span>
          ) : null}
        </div>
        <div className="truncate text-xs text-muted-foreground">
          {account.provider} · {account.host}:{account.port}
        </div>
        {account.signIn &&
          (account.signInNeeded ? (
            <p className="text-xs text-destructive" data-testid="signin-state">
              {t("accounts.signInGone", { provider: account.provider })}
            </p>
          ) : (
            <p className="text-xs text-muted-foreground" data-testid="signin-state">
              {t("accounts.signedInWith", { provider: account.provider })}
            </p>
          ))}
        <GapNotice gaps={gaps} accountUuid={account.uuid} />
        {updated && (
          <p role="status" className="text-xs text-success">
            {account.signIn ? t("accounts.signedInAgain") : t("accounts.passwordUpdated")}
          </p>
        )}
      </div>
      <div className="flex shrink-0 gap-2">
        {account.signIn ? (
          showSignIn ? (
            <SignInButton
              provider={{ id: account.signIn, name: account.provider }}
              email={account.email}
              accountId={account.uuid}
              label={t("accounts.signInAgain")}
              onDone={signedIn}
            />
          ) : (
            <div className="relative">
              <Button
                size="sm"
                variant="ghost"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                aria-controls={menuId}
                aria-label={t("accounts.moreFor", { name })}
                onClick={() => setMenuOpen((o) => !o)}
              >
                <Ellipsis className="size-4" aria-hidden />
              </Button>
              {menuOpen && (
                <div
                  id={menuId}
                  role="menu"
                  className="absolute right-0 z-20 mt-1 min-w-44 rounded-md border border-border bg-card p-1 shadow-md"
                  onKeyDown={(e) => {
                    if (e.key === "Escape") setMenuOpen(false);
                  }}
                >
                  <button
                    type="button"
                    role="menuitem"
                    autoFocus
                    className="flex w-full rounded-sm px-2 py-1.5 text-left text-sm hover:bg-muted focus-visible:outline-2 focus-visible:outline-ring"
                    onClick={() => {
                      setMenuOpen(false);
                      setReauth(true);
                    }}
                  >
                    {t("accounts.signInAgain")}
                  </button>
                </div>
              )}
            </div>
          )
        ) : account.connected ? (
          <Button size="sm" variant="outline" onClick={() => setDialog("password")}>
            {t("accounts.updatePassword")}
          </Button>
        ) : (
          <Button size="sm" onClick={() => setDialog("password")}>
            {t("accounts.reconnect")}
          </Button>
        )}
        {account.connected && (
          <Button size="sm" variant="outline" onClick={() => setDialog("disconnect")}>
            {t("accounts.disconnect")}
          </Button>
        )}
        <Button size="sm" variant="ghost" className="text-destructive! hover:bg-destructive/10" onClick={() => setDialog("remove")}>
          {t("accounts.remove")}
        </Button>
      </div>
      <PasswordDialog
        open={dialog === "password"}
        account={account}
        name={name}
        onClose={() => setDialog(null)}
        onDone={() => {
          setDialog(null);
          setUpdated(true);
        }}
      />
      <DisconnectDialog open={dialog === "disconnect"} account={account} name={name} onClose={() => setDialog(null)} />
      <RemoveDialog open={dialog === "remove"} account={account} name={name} onClose={() => setDialog(null)} />
    </li>
  );
}

function PasswordDialog({
  open,
  account,
  name,
  onClose,
  onDone,
}: {
  open: boolean;
  account: Account;
  name: string;
  onClose: () => void;
  onDone: () => void;
}) {
  const t = useT();
  const [password, setPassword] = useState("");
  const { busy, error, setError, run } = useAction({
    text: (err) => failureText(err, t, { name: account.provider || account.host, appPassword: account.requiresAppPassword }),
  });
  const input = useRef<HTMLInputElement>(null);
  const id = useId();
  // Cleared when it closes, so that nothing run after it opens can wipe what is typed.
  useEffect(() => {
    if (!open) {
      setPassword("");
      setError("");
    }
  }, [open]);
  const save = () =>
    run(async () => {
      await api().call("/updateAccountPassword", { AccountUuid: account.uuid, Password: password });
      await useMail.getState().loadAccounts();
      onDone();
    });
  return (
    <Dialog
      open={open}
      onClose={onClose}
      title={t("accounts.updateTitle", { name })}
      description={t("accounts.updateBody")}
      initialFocus={input}
      footer={
        <>
          <Button variant="outline" onClick={onClose} disabled={busy}>
            {t("common.cancel")}
          </Button>
          <Button onClick={() => void save()} disabled={password === ""} busy={busy}>
            {t("common.save")}
          </Button>
        </>
      }
    >
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (password !== "" && !busy) void save();
        }}
      >
        <Field label={account.requiresAppPassword ? t("accounts.appPassword") : t("accounts.password")} htmlFor={id}>
          <PasswordInput ref={input} id={id} value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        {error && <ErrorBox>{error}</ErrorBox>}
      </form>
    </Dialog>
  );
}

function DisconnectDialog({ open, account, name, onClose }: { open: boolean; account: Account; name: string; onClose: () => void }) {
  const t = useT();
  const { busy, error, setError, run } = useAction();
  useEffect(() => {
    if (open) setError("");
  }, [open]);
  return (
    <ConfirmDialog
      open={open}
      title={t("accounts.disconnectTitle", { name })}
      message={
        <>
          {t("accounts.disconnectBody")}
          {error && (
            <span className="mt-3 block">
              <ErrorBox>{error}</ErrorBox>
            </span>
          )}
        </>
      }
      confirmLabel={t("accounts.disconnect")}
      busy={busy}
      onCancel={onClose}
      onConfirm={() =>
        run(async () => {
          await api().call("/removeAccount", { AccountUuid: account.uuid });
          await useMail.getState().loadAccounts();
          onClose();
        })
      }
    />
  );
}

function RemoveDialog({ open, account, name, onClose }: { open: boolean; account: Account; name: string; onClose: () => void }) {
  const t = useT();
  const locale = useLocale();
  const [erase, setErase] = useState(false);
  const { busy, error, setError, run } = useAction();
  const sync = useStatus((s) => s.status?.sync);
  const boxId = useId();

  // Cleared when it closes, so that a choice made right after it opens is kept.
  useEffect(() => {
    if (!open) {
      setErase(false);
      setError("");
    }
  }, [open]);

  // An erasure can take long; the status, polled every 3 seconds by the
  // archive view, carries its progress. Poll faster while it runs: at once, then
  // 300 ms after the last poll answered, so that slow replies never pile up.
  useEffect(() => {
    if (!busy || !erase) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      await useStatus.getState().refresh();
      if (!stopped) timer = setTimeout(() => void poll(), 300);
    };
    void poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [busy, erase]);

  // Shown from the click on: a small archive may be erased before the first status
  // poll brings counts, and the user still sees what is happening.
  const erasing = busy && erase;
  const progress = erasureProgressText(t, locale, sync);
  const counted = erasing && progress.counted && sync ? sync : null;

  const confirm = () =>
    run(async () => {
      await api().call("/deleteAccount", { AccountUuid: account.uuid, EraseArchive: erase });
      const mail = useMail.getState();
      const removedFolders = new Set((mail.foldersByAccount[account.uuid] ?? []).map((f) => f.uuid));
      if (
        mail.selectedFolderUuid !== null &&
        removedFolders.has(mail.selectedFolderUuid) &&
        (mail.selectedAccountUuid === null || mail.selectedAccountUuid === account.uuid)
      ) {
        useMail.setState({ selectedFolderUuid: null, selectedAccountUuid: null, selectedMessageUuid: null, messages: [] });
      }
      await useMail.getState().loadAccounts();
      void useStatus.getState().refresh();
      onClose();
    });

  return (
    <Dialog
      open={open}
      onClose={() => {
        if (!busy) onClose();
      }}
      title={t("accounts.removeTitle", { name })}
      description={t("accounts.removeBody")}
      footer={
        <>
          {/* The safe choice has the focus: Enter alone never removes. */}
          <Button variant="outline" onClick={onClose} disabled={busy} data-autofocus>
            {t("common.cancel")}
          </Button>
          <Button variant="destructive" onClick={() => void confirm()} busy={busy}>
            {erase ? t("accounts.removeAndErase") : t("accounts.remove")}
          </Button>
        </>
      }
    >
      <div className="space-y-3">
        <label
          htmlFor={boxId}
          className="flex items-start gap-3 rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2.5 text-sm"
        >
          <input
            id={boxId}
            type="checkbox"
            checked={erase}
            disabled={busy}
            onChange={(e) => setErase(e.target.checked)}
            className="mt-0.5 size-4 accent-[var(--destructive)]"
          />
          <span className="space-y-0.5">
            <span className="block font-medium text-destructive">{t("accounts.eraseArchive")}</span>
            <span className="block text-muted-foreground">{t("accounts.eraseArchiveHint")}</span>
          </span>
        </label>
        {erasing && (
          <div className="space-y-1.5" data-testid="erase-progress">
            <div className="flex items-center gap-2 text-xs text-muted-foreground">
              <TriangleAlert className="size-3.5 text-warning" aria-hidden />
              {progress.text}
            </div>
            <ProgressBar
              value={counted ? percentOf(counted.archived, counted.total) / 100 : 0}
              indeterminate={!counted}
              tone="destructive"
              label={t("accounts.eraseArchive")}
            />
          </div>
        )}
        {error && <ErrorBox>{error}</ErrorBox>}
      </div>
    </Dialog>
  );
}
