import { describe, expect, it } from "vitest";
import type { Api, OAuthOutcome } from "../../lib/api";
import { runSignIn, signInFailureText } from "./SignIn";

function client(outcomes: OAuthOutcome[]) {
  const calls: string[] = [];
  const api = {
    calls,
    async call(path: string, body: Record<string, string>): Promise<unknown> {
      if (path === "/oauthStart") {
        calls.push(`start ${body.Provider} ${body.Email} ${body.DisplayName} ${body.AccountUuid}`);
        return { flow: "f1" };
      }
      calls.push(`poll ${body.Flow}`);
      return outcomes.shift() ?? { state: "pending" };
    },
  };
  return api as typeof api & Api;
}

describe("runSignIn", () => {
  const noWait = async () => {};
  it("polls until the sign-in ends", async () => {
    const c = client([{ state: "pending" }, { state: "pending" }, { state: "done", uuid: "acc-1" }]);
    const r = await runSignIn(c, { provider: "google", email: "a@gmail.com", name: "A" }, noWait, () => false);
    expect(r).toEqual({ uuid: "acc-1" });
    expect(c.calls).toEqual(["start google a@gmail.com A ", "poll f1", "poll f1", "poll f1"]);
  });
  it("reports a failure and stops when the form goes away", async () => {
    const failed = await runSignIn(client([{ state: "failed", code: "oauth_refused" }]), { provider: "g", email: "e", name: "" }, noWait, () => false);
    expect(failed).toEqual({ failed: { state: "failed", code: "oauth_refused" } });
    let n = 0;
    const c = client([]);
    expect(await runSignIn(c, { provider: "g", email: "e", name: "", accountId: "acc" }, noWait, () => ++n > 2)).toBeNull();
    expect(c.calls).toEqual(["start g e  acc", "poll f1", "poll f1"]);
  });
});

describe("signInFailureText", () => {
  const t = (k: string) => k;
  it.each([
    [{ state: "failed", code: "oauth_refused" }, "accounts.signInRefused"],
    [{ state: "failed", code: "oauth_timeout" }, "accounts.signInTimeout"],
    [{ state: "failed", code: "imap_auth_rejected" }, "accounts.authRejected"],
    [{ state: "failed", error: "app: imap connect: boom" }, "app: imap connect: boom"],
    [{ state: "failed" }, "common.somethingWrong"],
  ] as const)("%j", (o, text) => {
    expect(signInFailureText(o as OAuthOutcome, t as never)).toBe(text);
  });
});
