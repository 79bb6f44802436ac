import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { translate, type Language } from "../../i18n";
import type { Api } from "../../lib/api";
import { ProviderChoice, signInFor, type SignInProvider } from "./SignIn";

const google = { id: "google", name: "Google" };
const microsoft = { id: "microsoft", name: "Microsoft" };

// A local API that answers the two sign-in questions, and records what was asked.
function client(providers: SignInProvider[], forEmail: string, discover: string | Error) {
  const calls: string[] = [];
  const api = {
    calls,
    async call(path: string, body: Record<string, string>): Promise<unknown> {
      calls.push(`${path} ${body.Email}`);
      if (path === "/oauthProviders") return { providers, forEmail };
      if (discover instanceof Error) throw discover;
      return { provider: discover };
    },
  };
  return api as typeof api & Api;
}

describe("signInFor", () => {
  it.each([
    ["the table's domain asks no discovery", [google, microsoft], "google", "microsoft", "google", 1],
    ["a company domain found by discovery", [google, microsoft], "", "microsoft", "microsoft", 2],
    ["nothing found: only the choice", [google, microsoft], "", "", null, 2],
    ["discovery failed: only the choice", [google, microsoft], "", new Error("boom"), null, 2],
    ["a provider this build does not have", [google], "", "microsoft", null, 2],
    ["no providers configured: nothing at all", [], "", "google", null, 1],
  ] as const)("%s", async (_name, providers, forEmail, discover, want, asked) => {
    const c = client([...providers], forEmail, discover);
    const got = await signInFor(c, "ana@corp.example");
    expect(got.signIn?.id ?? null).toBe(want);
    expect(got.providers).toEqual(providers);
    expect(c.calls).toHaveLength(asked);
  });
});

const text = (html: string) => html.replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
const render = (lang: Language, providers: SignInProvider[], open: boolean) =>
  text(
    renderToStaticMarkup(
      <ProviderChoice providers={providers} open={open} onOpen={() => {}} onChoose={() => {}} t={(k, p) => translate(lang, k, p)} />,
    ),
  );

describe("ProviderChoice", () => {
  it("asks quietly, then offers each configured provider", () => {
    expect(render("en", [google, microsoft], false)).toBe("Signs in with Google or Microsoft?");
    expect(render("ro", [google, microsoft], false)).toBe("Se conectează cu Google sau Microsoft?");
    expect(render("en", [microsoft], false)).toBe("Signs in with Microsoft?");
    expect(render("en", [google, microsoft], true)).toBe("Google Microsoft");
    expect(render("en", [], false)).toBe("");
  });
});
