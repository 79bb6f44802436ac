// Sign-in with the provider in Chromium against the real program: the test
// authorization server stands in for the provider, on the port where the private
// Dovecot of scripts/with-services checks access tokens (IMAP_OAUTH_PORT). The
// program's request to open the provider's page reaches a stand-in for the
// desktop's opener, and the test's browser opens that page and gives consent as the
// user would. The account then archives; an expired access token is refreshed once;
// a revoked grant stops the account with "sign in again" until the user signs in
// again; a second device of the archive archives the account with the refresh
// token the records carry, and the first device goes on with the token the second
// one's refresh rotated, also to restore the archive to the provider and for the
// provider purge.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { PASSWORD, SLOW, dateAgo, fillMailbox, folder, imapEnv, mailAddress, openBrowser, shot, until } from "./browse.mjs";
import { imapLogin, imapSkipReason, rawMessage } from "./imap.mjs";
import { startDNS } from "./dns.mjs";
import { skipReason, withScope } from "./program.mjs";

const TEST_TIMEOUT = 900_000;

function authSkipReason() {
  if (!process.env.VL_AUTHSERVER_BIN) return "VL_AUTHSERVER_BIN names no program (ctest passes the build's)";
  if (!process.env.IMAP_OAUTH_PORT) return "IMAP_OAUTH_PORT not set (run under scripts/with-services)";
  return undefined;
}
const skip = skipReason() ?? imapSkipReason() ?? authSkipReason();

const PROVIDER = { id: "testmail", name: "Test Mail" };

/** The devserve environment: mail to the private Dovecot, sign-in at the authorization server. */
function signInEnv(auth) {
  return {
    ...imapEnv(),
    VL_DEV_OAUTH_PROVIDERS: JSON.stringify({
      [PROVIDER.id]: {
        name: PROVIDER.name,
        authorization_endpoint: `${auth.url}/authorize`,
        token_endpoint: `${auth.url}/token`,
        revocation_endpoint: `${auth.url}/revoke`,
        client_id: "vellumark-test",
        scopes: ["mail"],
        imap_host: process.env.IMAP_HOST,
        imap_port: Number(process.env.IMAPS_PORT),
        domains: ["example.test"],
      },
    }),
  };
}

const message = (n, hoursAgo) => ({
  folder: "INBOX",
  raw: rawMessage(
    {
      From: "Dan Reed <dan@example.test>",
      To: mailAddress(),
      Subject: `Note ${n}`,
      Date: dateAgo(hoursAgo),
      "Message-ID": `<note${n}.${process.pid}@signin.example.test>`,
    },
    `Note number ${n}.`,
  ),
});

async function append(m) {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    await imap.append(m.folder, m.raw);
  } finally {
    await imap.logout();
  }
}

/** The number of messages in the test user's `mailbox`; with `remove`, the mailbox is then deleted. */
async function mailboxCount(mailbox, remove = false) {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    const selected = await imap.command(`EXAMINE "${mailbox}"`);
    await imap.command("CLOSE");
    if (remove) await imap.command(`DELETE "${mailbox}"`);
    return Number(selected.map((l) => /^\* (\d+) EXISTS$/.exec(l)).find(Boolean)?.[1] ?? 0);
  } finally {
    await imap.logout();
  }
}

/** The addresses the program asked the desktop to open, in order. */
const opened = (device) =>
  existsSync(device.openedLog) ? readFileSync(device.openedLog, "utf8").split("\n").filter(Boolean) : [];

/**
 * The user's part of a sign-in: waits for the program to open its `nth` page (from 1),
 * checks what the address asks for, opens it in a new page of `context` and presses
 * `decision` ("Allow" or "Deny"); answers the page the provider sent the browser back to.
 */
async function consent(context, device, nth, decision = "Allow") {
  const url = await until(() => opened(device)[nth - 1], `sign-in page ${nth} to be opened`);
  const q = new URL(url).searchParams;
  assert.equal(q.get("response_type"), "code");
  assert.equal(q.get("client_id"), "vellumark-test");
  assert.equal(q.get("code_challenge_method"), "S256");
  assert.match(q.get("code_challenge") ?? "", /^[A-Za-z0-9_-]{43}$/);
  assert.match(q.get("state") ?? "", /^[A-Za-z0-9_-]{16,}$/);
  assert.match(q.get("redirect_uri") ?? "", /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal(q.get("login_hint"), mailAddress());
  const page = await context.newPage();
  try {
    await page.goto(url);
    await page.getByRole("heading", { name: "Allow access to your mail?" }).waitFor();
    assert.equal(await page.getByLabel("Account").inputValue(), mailAddress());
    await page.getByRole("button", { name: decision, exact: true }).click();
    // The provider sends the browser back to the program's one-time listener.
    await page.waitForURL((u) => u.href.startsWith(q.get("redirect_uri")), { timeout: SLOW });
    return await page.locator("body").innerText();
  } finally {
    await page.close();
  }
}

/** Logins of the test user that the private Dovecot logged with `method` (its log in IMAP_DIR). */
function dovecotLogins(method) {
  const log = `${process.env.IMAP_DIR}/dovecot-main.log`;
  if (!existsSync(log)) return 0;
  const user = `user=<${mailAddress()}>`;
  return readFileSync(log, "utf8")
    .split("\n")
    .filter((l) => l.includes(" Login: ") && l.includes(user) && l.includes(`method=${method},`)).length;
}

const inboxCount = async (device) => (await device.post("/folderCounts")).counts?.INBOX ?? 0;

/** Waits until no archiving run is going on and the archive's inbox holds `n` messages. */
async function archived(device, n) {
  await until(async () => !(await device.post("/status")).sync.active && (await inboxCount(device)) === n, `${n} messages archived`);
}

describe("sign-in with the provider against the real program", { skip }, () => {
  test("consent in the browser, archiving across an expired token, a revoked grant, signing in again, and a second device", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await fillMailbox([message(2, 1), message(1, 2)]);
      const auth = await scope.authServer(Number(process.env.IMAP_OAUTH_PORT));
      const server = await scope.server();
      const owner = `owner.${process.pid}.${Date.now()}@example.com`;
      const first = scope.device("first", server.url, signInEnv(auth));
      await first.start();
      await first.post("/onboard", { Email: owner, Password: PASSWORD });

      const { page } = await openBrowser(scope, first, "light");
      const context = page.context();
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });
      const form = page.getByRole("form", { name: "Connect a new account" });
      // An address the provider table does not map gets no sign-in button.
      const looked = page.waitForResponse((r) => r.url().endsWith("/oauthProviders"));
      await form.getByLabel("Email address").fill("someone@elsewhere.example");
      assert.equal((await (await looked).json()).forEmail, "");
      await page.waitForTimeout(200);
      assert.equal(await form.getByRole("button", { name: /^Sign in with/ }).count(), 0);

      await form.getByLabel("Email address").fill(mailAddress());
      await form.getByLabel("Display name (optional)").fill("Token mailbox");
      const button = form.getByRole("button", { name: `Sign in with ${PROVIDER.name}` });
      await button.waitFor({ timeout: SLOW });

      // Denied at the provider: the form says so, nothing is recorded.
      await button.click();
      await form.getByText(`Continue in your browser: sign in to ${PROVIDER.name}`, { exact: false }).waitFor();
      assert.match(await consent(context, first, 1, "Deny"), /Sign-in not completed/);
      await form.getByText("The sign-in was not completed.", { exact: false }).waitFor({ timeout: SLOW });
      assert.deepEqual(await first.post("/accounts"), []);

      // Allowed: the account is added with the grant and archives the mailbox (the
      // provider's default mechanism, XOAUTH2).
      const xoauthBefore = dovecotLogins("XOAUTH2");
      await button.click();
      assert.match(await consent(context, first, 2), /Signed in/);
      await folder(page, "INBOX").filter({ hasText: "2" }).waitFor({ timeout: SLOW });
      await archived(first, 2);
      const [account] = await first.post("/accounts");
      assert.equal(account.email, mailAddress());
      assert.equal(account.signIn, PROVIDER.id);
      assert.deepEqual(await auth.requests(), { authorization_code: 1 }, "one code exchanged, no refresh yet");
      await until(() => dovecotLogins("XOAUTH2") > xoauthBefore, "XOAUTH2 logins in the IMAP server's log");
      await shot(page, "live-signin-archived");

      // The access token expires: the next run refreshes it once and goes on.
      await append(message(3, 0.5));
      await auth.control("expire");
      await first.post("/syncAll");
      assert.equal(await inboxCount(first), 3);
      assert.equal((await auth.requests()).refresh_token, 1);
      // The new access token is kept in memory: the next run asks the provider nothing.
      await first.post("/syncAll");
      assert.equal((await auth.requests()).refresh_token, 1);

      // While the grant works, the row says how the account signs in and keeps the new
      // sign-in in its menu.
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator('[data-tab="accounts"]').click();
      const working = page.getByTestId("settings-accounts").locator(`[data-account="${mailAddress()}"]`);
      await working.getByTestId("signin-state").filter({ hasText: `Signed in with ${PROVIDER.name}` }).waitFor({ timeout: SLOW });
      assert.equal(await working.getByRole("button", { name: "Sign in again" }).count(), 0);
      await working.getByRole("button", { name: /^More for / }).click();
      await working.getByRole("menuitem", { name: "Sign in again" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Close settings" }).click();

      // The grant is revoked: the account stops with "sign in again", and runs after it
      // do not ask the provider again.
      await append(message(4, 0.2));
      await auth.control("revoke-all");
      await assert.rejects(first.post("/syncAll"), /sign in again/);
      await assert.rejects(first.post("/syncAll"), /sign in again/);
      assert.equal((await auth.requests()).refresh_token, 2, "one refresh refused, then no more tries");
      assert.equal((await first.post("/status")).sync.lastErrorKind, "sign_in");
      await page.getByTestId("sync-line").filter({ hasText: "An account needs you to sign in again" }).waitFor({ timeout: SLOW });
      assert.equal(await inboxCount(first), 3);
      await shot(page, "live-signin-again");

      // The sidebar's line leads to the account's row, which asks for the new sign-in;
      // signing in again there resumes archiving.
      await page.getByTestId("sync-line").getByRole("button", { name: "An account needs you to sign in again" }).click();
      const row = page.getByTestId("settings-accounts").locator(`[data-account="${mailAddress()}"]`);
      await row.and(page.locator('[data-focused="true"]')).waitFor({ timeout: SLOW });
      await row.getByText(`The sign-in with ${PROVIDER.name} has ended`, { exact: false }).waitFor();
      await row.getByRole("button", { name: "Sign in again" }).click();
      assert.match(await consent(context, first, 3), /Signed in/);
      await row.getByText("Signed in again: archiving goes on.").waitFor({ timeout: SLOW });
      await archived(first, 4);
      assert.equal((await first.post("/status")).sync.lastErrorKind ?? "", "");
      assert.equal((await first.post("/accounts")).length, 1, "the same account, not a new one");

      // The new grant's access token expires and is refreshed (its refresh token rotates,
      // and the rotation is recorded) before the second device joins.
      await auth.control("expire");
      await first.post("/syncAll");
      assert.equal((await auth.requests()).refresh_token, 3);

      // A second device of the archive: it holds no access token, so it refreshes with
      // the refresh token from the records. Only the rotated one still works at the
      // provider, so its run shows that the rotation reached the records.
      const second = scope.device("second", server.url, signInEnv(auth));
      await second.start();
      assert.equal((await second.post("/unlock", { Email: owner, Password: PASSWORD })).pending, true);
      const { deviceId } = await second.post("/joinStatus");
      let requestId = "";
      await until(async () => {
        const r = (await first.post("/pendingDeviceRequests")).requests.find((x) => x.deviceId === deviceId);
        requestId = r?.requestId ?? "";
        return requestId !== "";
      }, "the join request");
      await first.post("/respondDeviceRequest", { RequestId: requestId, Approve: true });
      await until(async () => (await second.post("/joinStatus")).status !== "pending", "the join to end");
      await until(async () => (await second.post("/accounts")).some((a) => a.signIn === PROVIDER.id), "the account on the second device");
      await append(message(5, 0.1));
      await second.post("/syncAll");
      assert.equal((await auth.requests()).refresh_token, 4, "the second device refreshed once");
      assert.equal((await second.post("/status")).sync.lastErrorKind ?? "", "");
      await until(async () => (await inboxCount(second)) === 5, "the new message archived by the second device");

      // The second device's refresh rotated the token again, and the first device's one
      // is now replaced. Once its access token expires, the first device takes the
      // rotated token from the records and goes on.
      await append(message(6, 0.05));
      await auth.control("expire");
      await first.post("/syncAll");
      assert.equal((await auth.requests()).refresh_token, 5);
      assert.equal(await inboxCount(first), 6);

      // Restoring to the provider signs in with the token too; a second restore finds
      // every message there already.
      const restore = { TargetAccountUuid: account.uuid, AccountUuid: account.uuid, Mailbox: "Restored" };
      const once = await first.post("/restoreToIMAP", restore);
      assert.deepEqual([once.messages, once.appended, once.failed], [6, 6, 0]);
      const again = await first.post("/restoreToIMAP", restore);
      assert.deepEqual([again.appended, again.present], [0, 6]);
      assert.equal(await mailboxCount("Restored", true), 6);

      // The provider purge signs in with the token as well: the one archived message older
      // than a year moves to the provider's Trash.
      await append(message(7, 400 * 24));
      await first.post("/syncAll");
      assert.equal(await inboxCount(first), 7);
      assert.equal((await first.post("/purgeRun", { OlderThanDays: 365, Confirm: true })).moved, 1);
      assert.equal(await mailboxCount("Trash"), 1);
      assert.equal(await mailboxCount("INBOX"), 6);
    }),
  );

  test("a company domain's provider found by its mail servers, and the user's choice signing in with OAUTHBEARER", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await fillMailbox([message(1, 2)]);
      const auth = await scope.authServer(Number(process.env.IMAP_OAUTH_PORT));
      // corp.example's mail is hosted by "Bearer Mail"; example.test's is not found.
      const dns = await startDNS({ "corp.example": ["mx1.bearer-mail.example"] });
      scope.defer(() => dns.stop());
      const provider = (name, mechanism, extra) => ({
        name,
        mechanism,
        authorization_endpoint: `${auth.url}/authorize`,
        token_endpoint: `${auth.url}/token`,
        client_id: "vellumark-test",
        imap_host: process.env.IMAP_HOST,
        imap_port: Number(process.env.IMAPS_PORT),
        ...extra,
      });
      const env = {
        ...imapEnv(),
        VL_DEV_DNS: dns.address,
        VL_DEV_OAUTH_PROVIDERS: JSON.stringify({
          testmail: provider("Test Mail", "xoauth2", { domains: ["mail.example"] }),
          bearer: provider("Bearer Mail", "oauthbearer", { mx_domains: ["bearer-mail.example"] }),
        }),
      };
      const server = await scope.server();
      const device = scope.device("a", server.url, env);
      await device.start();
      await device.post("/onboard", { Email: `owner.${process.pid}.${Date.now()}@example.com`, Password: PASSWORD });
      const { page } = await openBrowser(scope, device, "light");
      const context = page.context();
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });
      const form = page.getByRole("form", { name: "Connect a new account" });

      // Found by its mail exchanger: the provider's button, no choice asked.
      await form.getByLabel("Email address").fill("ana@corp.example");
      await form.getByRole("button", { name: "Sign in with Bearer Mail" }).waitFor({ timeout: SLOW });
      assert.equal(await form.getByRole("button", { name: /^Signs in with/ }).count(), 0);
      assert.ok(dns.questions.includes("corp.example"));

      // Not found: only the quiet question, offering both providers.
      const discovered = page.waitForResponse((r) => r.url().endsWith("/oauthDiscover"));
      await form.getByLabel("Email address").fill(mailAddress());
      assert.deepEqual(await (await discovered).json(), { provider: "" });
      assert.equal(await form.getByRole("button", { name: /^Sign in with/ }).count(), 0);
      await form.getByRole("button", { name: "Signs in with Bearer Mail or Test Mail?" }).click();
      await form.getByRole("button", { name: "Bearer Mail", exact: true }).click();
      const button = form.getByRole("button", { name: "Sign in with Bearer Mail" });
      await button.waitFor();
      await shot(page, "live-signin-choice");

      // The chosen provider signs in (its IMAP server takes the token with OAUTHBEARER),
      // and the account archives.
      const bearerBefore = dovecotLogins("OAUTHBEARER");
      const xoauthBefore = dovecotLogins("XOAUTH2");
      await button.click();
      assert.match(await consent(context, device, 1), /Signed in/);
      await archived(device, 1);
      const [account] = await device.post("/accounts");
      assert.equal(account.signIn, "bearer");
      assert.equal(account.email, mailAddress());
      // Expired: the refreshed token is taken over OAUTHBEARER as well.
      await append(message(2, 1));
      await auth.control("expire");
      await device.post("/syncAll");
      assert.equal(await inboxCount(device), 2);
      assert.equal((await auth.requests()).refresh_token, 1);
      // Every token login of this account used OAUTHBEARER: the sign-in's check, the first
      // run and the run after the refresh.
      await until(() => dovecotLogins("OAUTHBEARER") - bearerBefore >= 3, "three OAUTHBEARER logins in the IMAP server's log");
      assert.equal(dovecotLogins("XOAUTH2"), xoauthBefore);
    }),
  );
});
