// Sign-in with the provider in the system browser: the button of the connect form (and
// of an account whose sign-in was revoked), the wait for the user's consent and its
// outcome.
import { LogIn } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, ErrorBox } from "../../components/ui";
import { useT, type TFunction } from "../../i18n";
import { api, errorText, type Api, type OAuthOutcome } from "../../lib/api";

/** How often a pending sign-in is asked about. */
export const POLL_MS = 1000;

/**
 * Starts a sign-in and waits for its end: the account's id when it is done, else the
 * failed outcome. `stopped()` ends the wait early (the form went away) with null.
 */
export async function runSignIn(
  client: Api,
  req: { provider: string; email: string; name: string; accountId?: string },
  wait: (ms: number) => Promise<void>,
  stopped: () => boolean,
): Promise<{ uuid: string } | { failed: OAuthOutcome } | null> {
  const { flow } = await client.call("/oauthStart", {
    Provider: req.provider,
    Email: req.email,
    DisplayName: req.name,
    AccountUuid: req.accountId ?? "",
  });
  for (;;) {
    if (stopped()) return null;
    const o = await client.call("/oauthPoll", { Flow: flow });
    if (o.state === "done") return { uuid: o.uuid ?? "" };
    if (o.state === "failed") return { failed: o };
    await wait(POLL_MS);
  }
}

/** The text for a sign-in that did not complete. */
export function signInFailureText(o: OAuthOutcome, t: TFunction): string {
  if (o.code === "oauth_refused") return t("accounts.signInRefused");
  if (o.code === "oauth_timeout") return t("accounts.signInTimeout");
  if (o.code === "imap_auth_rejected") return t("accounts.authRejected");
  return o.error || t("common.somethingWrong");
}

export interface SignInProvider {
  id: string;
  name: string;
}

/**
 * The sign-in offer for an address: the provider its domain maps to in this build's
 * table, else the one discovery finds for a company domain (null: none), and all the
 * configured providers (the user's choice for any other domain). A discovery that fails
 * offers none.
 */
export async function signInFor(client: Api, email: string): Promise<{ signIn: SignInProvider | null; providers: SignInProvider[] }> {
  const o = await client.call("/oauthProviders", { Email: email });
  if (o.providers.length === 0) return { signIn: null, providers: [] };
  let id = o.forEmail;
  if (id === "") {
    try {
      id = (await client.call("/oauthDiscover", { Email: email })).provider;
    } catch {
      id = "";
    }
  }
  return { signIn: o.providers.find((p) => p.id === id) ?? null, providers: o.providers };
}

/**
 * The quiet "Signs in with Google or Microsoft?" under the password: opened, it offers
 * each configured provider; the chosen one's sign-in button then takes over.
 */
export function ProviderChoice(props: { providers: SignInProvider[]; open: boolean; onOpen: () => void; onChoose: (p: SignInProvider) => void; t: TFunction }) {
  const { providers, t } = props;
  if (providers.length === 0) return null;
  const names = providers.map((p) => p.name).join(t("accounts.signInChoiceOr"));
  if (!props.open) {
    return (
      <div>
        <button type="button" className="text-xs text-muted-foreground underline-offset-2 hover:underline" onClick={props.onOpen} data-testid="signin-choice">
          {t("accounts.signInChoice", { names })}
        </button>
      </div>
    );
  }
  return (
    <div className="flex flex-wrap gap-2" role="group" aria-label={t("accounts.signInChoice", { names })}>
      {providers.map((p) => (
        <Button key={p.id} type="button" size="sm" variant="outline" onClick={() => props.onChoose(p)} data-testid={`signin-choose-${p.id}`}>
          {p.name}
        </Button>
      ))}
    </div>
  );
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** "Sign in with <provider>": opens the browser, then reports the outcome to `onDone`. */
export function SignInButton(props: {
  provider: { id: string; name: string };
  email: string;
  name?: string;
  accountId?: string;
  label?: string;
  onDone: (uuid: string) => void;
}) {
  const t = useT();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState("");
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);
  const start = async () => {
    setWaiting(true);
    setError("");
    try {
      const r = await runSignIn(
        api(),
        { provider: props.provider.id, email: props.email.trim(), name: (props.name ?? "").trim(), accountId: props.accountId },
        sleep,
        () => gone.current,
      );
      if (r === null) return;
      if ("uuid" in r) props.onDone(r.uuid);
      else setError(signInFailureText(r.failed, t));
    } catch (err) {
      setError(errorText(err, t("common.somethingWrong")));
    } finally {
      if (!gone.current) setWaiting(false);
    }
  };
  return (
    <div className="space-y-2">
      <Button type="button" variant="outline" busy={waiting} onClick={() => void start()} data-testid={`signin-${props.provider.id}`}>
        <LogIn className="size-4" aria-hidden />
        {props.label ?? t("accounts.signInWith", { name: props.provider.name })}
      </Button>
      {waiting && (
        <p role="status" className="text-xs text-muted-foreground">
          {t("accounts.signInWaiting", { name: props.provider.name })}
        </p>
      )}
      {error && <ErrorBox>{error}</ErrorBox>}
    </div>
  );
}
