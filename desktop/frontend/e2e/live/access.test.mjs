// The access screens in Chromium against the real program: vellumark-devserve
// (the embedded interface and the real local API, the secret store of the
// private gnome-keyring session) talking to a real vellumark-server, all on
// loopback. Every unlock path runs a real Argon2id derivation, so waits that
// cover one are long; nothing sleeps, every step waits for what the page shows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { launchBrowser, screenshot } from "../harness.mjs";
import { skipReason, withScope } from "./program.mjs";

// A wait that covers Argon2id derivations (about 1.5 s each at 256 MiB, much
// more on a loaded machine), server round trips and building a session.
const SLOW = 180_000;
const TEST_TIMEOUT = 900_000;
const skip = skipReason();

const PASSWORD = "correct horse battery";
const NEW_PASSWORD = "staple gun orbit 42";

let accounts = 0;
/** A fresh account name per test: the server limits sign-in attempts per name. */
function newEmail() {
  accounts += 1;
  return `ann.${process.pid}.${accounts}.${Date.now()}@example.com`;
}

/**
 * A fresh Chromium with the interface language pinned to English (so no
 * language detection runs), closed with the scope. `posts` lists the path of
 * every local API call the page makes.
 */
async function openBrowser(scope, name) {
  const browser = await launchBrowser();
  scope.defer(() => browser.close());
  await browser.context.addInitScript(() => {
    if (!localStorage.getItem("vellumark.language"))
      localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: "en" }, version: 0 }));
  });
  const posts = [];
  browser.page.on("request", (r) => {
    if (r.method() === "POST") posts.push(new URL(r.url()).pathname);
  });
  scope.logOnFailure(`page ${name}: local API calls`, () => posts.join("\n"));
  return { page: browser.page, posts };
}

/**
 * Starts `device` again while its server is out of reach, so the silent unlock
 * of the new process fails and the device is locked with its secrets in place;
 * then the server comes back.
 */
async function restartLocked(device, relay) {
  relay.setOffline(true);
  try {
    await device.restart();
    const status = await device.post("/status");
    assert.equal(status.state, "locked", "a device whose silent unlock failed is locked");
  } finally {
    relay.setOffline(false);
  }
}

/** A device with an archive made through the local API; answers its recovery phrase. */
async function onboarded(device, email) {
  await device.start();
  const reply = await device.post("/onboard", { Email: email, Password: PASSWORD });
  assert.equal(reply.recoveryPhrase.split(" ").length, 12);
  return reply.recoveryPhrase;
}

/**
 * A device with an archive, restarted locked, and a browser page open on it.
 * Answers the device, its relay to the server, the account and its phrase, and the page.
 */
async function lockedDeviceOpen(scope) {
  const server = await scope.server();
  const relay = await scope.relay(server.url);
  const device = scope.device("a", relay.url);
  const email = newEmail();
  const phrase = await onboarded(device, email);
  await restartLocked(device, relay);
  const { page } = await openBrowser(scope, "a");
  await page.goto(device.url);
  return { device, relay, email, phrase, page };
}

/** The page's (first) red error box. */
function errorBox(page) {
  return page.getByRole("alert").first();
}

/**
 * Waits for `target` to show; fails at once with the page's error text when an
 * error box shows instead. (Only for steps that start with no error box.)
 */
async function showsUp(page, target) {
  const alert = errorBox(page);
  const first = await Promise.race([
    target.waitFor({ timeout: SLOW }).then(() => "target"),
    alert.waitFor({ timeout: SLOW }).then(() => "alert"),
  ]);
  if (first === "alert") throw new Error(`the page shows an error: ${await alert.textContent()}`);
}

async function unlockWith(page, password) {
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Unlock" }).click();
}

describe("access against the real program", { skip }, () => {
  test("creates an archive through the screens; a reload and a restart open it silently", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const server = await scope.server();
      const device = scope.device("a", server.url);
      await device.start();
      const { page, posts } = await openBrowser(scope, "a");
      const email = newEmail();

      await page.goto(device.url);
      await page.getByRole("button", { name: /Create a new archive/ }).click();
      const submit = page.getByRole("button", { name: "Create archive" });
      const emailField = page.getByLabel("Email");
      const password = page.getByLabel("Password", { exact: true });
      const confirm = page.getByLabel("Confirm password");
      // The create button's rules: an address with "@", 8 characters, a matching confirmation.
      for (const [address, pw, again, why] of [
        [email.replace("@", ""), PASSWORD, PASSWORD, "no @ in the address"],
        [email, "1234567", "1234567", "a 7-character password"],
        [email, PASSWORD, PASSWORD + "x", "a different confirmation"],
      ]) {
        await emailField.fill(address);
        await password.fill(pw);
        await confirm.fill(again);
        assert.ok(await submit.isDisabled(), `disabled with ${why}`);
      }
      await page.getByText("Passwords don’t match.").waitFor();
      await confirm.fill(PASSWORD);
      assert.ok(await submit.isEnabled());
      await submit.click();

      await showsUp(page, page.getByRole("heading", { name: "Save your recovery phrase" }));
      const words = await page.getByTestId("phrase-word").allTextContents();
      assert.equal(words.length, 12);
      for (const w of words) assert.match(w, /^[a-z]+$/);
      await screenshot(page, "live-onboarding-phrase");

      // "Download PDF" saves the sheet with these words in Downloads, private to the
      // user, and hands it to the desktop's opener.
      await page.getByRole("button", { name: "Download PDF" }).click();
      const sheet = join(device.home, "Downloads", "Vellumark-Recovery-Phrase.pdf");
      const opened = () => (existsSync(device.openedLog) ? readFileSync(device.openedLog, "utf8") : "");
      for (let end = Date.now() + SLOW; !opened().includes(sheet) && Date.now() < end; )
        await new Promise((ok) => setTimeout(ok, 100));
      assert.equal(opened(), `${sheet}\n`);
      assert.equal(statSync(sheet).mode & 0o777, 0o600);
      const sheetText = execFileSync("pdftotext", [sheet, "-"], { encoding: "utf8" });
      assert.match(sheetText, /Your recovery phrase/);
      for (const w of words) assert.match(sheetText, new RegExp(`\\b${w}\\b`));
      await page.getByRole("button", { name: "Continue" }).click();

      // A user who did not write the words down goes back to them: the same words.
      await page.getByRole("heading", { name: "Confirm your recovery phrase" }).waitFor();
      await page.getByRole("button", { name: "Back to the words" }).click();
      await page.getByRole("heading", { name: "Save your recovery phrase" }).waitFor();
      assert.deepEqual(await page.getByTestId("phrase-word").allTextContents(), words);
      await page.getByRole("button", { name: "Continue" }).click();

      await page.getByRole("heading", { name: "Confirm your recovery phrase" }).waitFor();
      const labels = await page.locator("label").allTextContents();
      const positions = labels.map((l) => Number(/Word #(\d+)/.exec(l)?.[1])).filter((n) => n > 0);
      assert.equal(positions.length, 2);
      const inputs = page.locator("input");
      await inputs.nth(0).fill("notaword");
      await inputs.nth(1).fill(words[positions[1] - 1]);
      await page.getByRole("button", { name: "Verify and finish" }).click();
      await page.getByText("Those words don’t match. Check your saved phrase and try again.").waitFor();
      assert.equal(await page.getByTestId("archive-view").count(), 0);
      await inputs.nth(0).fill(words[positions[0] - 1]);
      await page.getByRole("button", { name: "Verify and finish" }).click();
      await page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      await screenshot(page, "live-onboarding-unlocked");
      const status = await device.post("/status");
      assert.equal(status.state, "unlocked");
      assert.notEqual(status.archiveId, "", "the server gave the archive an id");

      // A reload asks the same process, which keeps its session.
      await page.reload();
      await page.getByTestId("archive-view").waitFor({ timeout: SLOW });

      // A new process unlocks from the secret store on its first /status: no form.
      await device.restart();
      posts.length = 0;
      await page.goto(device.url);
      await page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      assert.equal(await page.getByRole("heading", { name: "Unlock your archive" }).count(), 0);
      assert.ok(posts.includes("/status"));
      for (const route of ["/unlock", "/onboard", "/recoverWithPhrase", "/resetPassword"])
        assert.ok(!posts.includes(route), `no ${route} call for a silent unlock`);
      assert.equal((await device.post("/status")).archiveId, status.archiveId);
      await screenshot(page, "live-silent-unlock");

      // Lock ends the open session: the archive is closed until the password is given.
      await page.getByRole("button", { name: "Lock", exact: true }).click();
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor({ timeout: SLOW });
      assert.equal((await device.post("/status")).state, "locked");
      await assert.rejects(device.post("/accounts"), /HTTP 401/);
      await unlockWith(page, PASSWORD);
      await page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      assert.equal((await device.post("/status")).state, "unlocked");
    }),
  );

  test("a locked device unlocks with its password, after a wrong one", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const { device, email, page } = await lockedDeviceOpen(scope);
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor({ timeout: SLOW });
      assert.equal(await page.getByLabel("Email").inputValue(), email, "the stored address is filled in");
      await unlockWith(page, "not the password");
      await errorBox(page).waitFor({ timeout: SLOW });
      // The server's refusal, as the program words it.
      assert.match(await errorBox(page).textContent(), /unauthorized/);
      assert.equal(await page.getByTestId("archive-view").count(), 0);
      await screenshot(page, "live-unlock-wrong-password");

      await unlockWith(page, PASSWORD);
      await errorBox(page).waitFor({ state: "detached" });
      await showsUp(page, page.getByTestId("archive-view"));
      assert.equal((await device.post("/status")).state, "unlocked");
      await screenshot(page, "live-unlock-password");
    }),
  );

  test("recovers with the phrase and a new password; the old password then fails", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const { device, relay, email, phrase, page } = await lockedDeviceOpen(scope);
      await page.getByRole("button", { name: "Trouble signing in?" }).click({ timeout: SLOW });
      await page.getByRole("button", { name: /Use your recovery phrase/ }).click();
      await page.getByRole("heading", { name: "Recover with your phrase" }).waitFor();
      assert.equal(await page.getByLabel("Email").inputValue(), email);
      // A phrase whose checksum does not hold is refused, and the form stays.
      await page.getByLabel("Recovery phrase").fill(Array(12).fill("abandon").join(" "));
      await page.getByRole("button", { name: "Continue" }).click();
      await errorBox(page).waitFor({ timeout: SLOW });
      assert.match(await errorBox(page).textContent(), /invalid recovery phrase/);
      await screenshot(page, "live-recover-bad-phrase");
      // Blanks and line breaks around and between the words do not matter.
      await page.getByLabel("Recovery phrase").fill(`  ${phrase.split(" ").join(" \n\t")}\n`);
      await page.getByRole("button", { name: "Continue" }).click();
      await errorBox(page).waitFor({ state: "detached" });
      await showsUp(page, page.getByRole("heading", { name: "Set a new password" }));
      await page.getByLabel("New password", { exact: true }).fill(NEW_PASSWORD);
      await page.getByLabel("Confirm new password").fill(NEW_PASSWORD);
      await screenshot(page, "live-recover-new-password");
      await page.getByRole("button", { name: "Set password and unlock" }).click();
      await showsUp(page, page.getByTestId("archive-view"));
      await screenshot(page, "live-recovered");

      // The server now knows only the new password.
      await restartLocked(device, relay);
      await page.goto(device.url);
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor({ timeout: SLOW });
      await unlockWith(page, PASSWORD);
      await errorBox(page).waitFor({ timeout: SLOW });
      assert.match(await errorBox(page).textContent(), /unauthorized/);
      assert.equal(await page.getByTestId("archive-view").count(), 0);
      await screenshot(page, "live-old-password-refused");
      await unlockWith(page, NEW_PASSWORD);
      await errorBox(page).waitFor({ state: "detached" });
      await showsUp(page, page.getByTestId("archive-view"));
    }),
  );

  test("“Use a different account” resets the device to onboarding", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const { device, email, page } = await lockedDeviceOpen(scope);
      await page.getByRole("button", { name: "Trouble signing in?" }).click({ timeout: SLOW });
      await page.getByRole("button", { name: /Use a different account/ }).click();
      await page.getByRole("heading", { name: "Switch account?" }).waitFor();
      await page.getByRole("button", { name: "Reset this device" }).click();
      await page.getByRole("heading", { name: "Welcome to Vellumark" }).waitFor({ timeout: SLOW });
      await screenshot(page, "live-reset-onboarding");

      // The device forgot its secrets for good: a new process has nothing to unlock.
      await device.restart();
      await page.goto(device.url);
      await page.getByRole("heading", { name: "Welcome to Vellumark" }).waitFor({ timeout: SLOW });
      assert.equal((await device.post("/status")).state, "onboarding");

      // The archive on the server is untouched: signing in again finds it, and
      // this device, which no longer has a device key, must be approved.
      await page.getByRole("button", { name: /I already have an archive/ }).click();
      await page.getByLabel("Email").fill(email);
      await unlockWith(page, PASSWORD);
      await showsUp(page, page.getByRole("heading", { name: "Waiting for approval" }));
      const cancelled = page.waitForResponse((r) => new URL(r.url()).pathname === "/joinCancel");
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("heading", { name: "Unlock your archive" }).waitFor();
      assert.equal((await cancelled).status(), 200);
      assert.equal((await device.post("/joinStatus")).status, "none");
    }),
  );

  test("a second device waits for approval; “Allow” on the first lets it in", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const server = await scope.server();
      const first = scope.device("first", server.url);
      const second = scope.device("second", server.url);
      const email = newEmail();
      await onboarded(first, email);
      await second.start();

      const a = await openBrowser(scope, "first");
      const b = await openBrowser(scope, "second");
      await a.page.goto(first.url);
      await a.page.getByTestId("archive-view").waitFor({ timeout: SLOW });

      await b.page.goto(second.url);
      await b.page.getByRole("button", { name: /I already have an archive/ }).click();
      await b.page.getByLabel("Email").fill(email);
      await unlockWith(b.page, PASSWORD);
      await showsUp(b.page, b.page.getByRole("heading", { name: "Waiting for approval" }));
      const waitingId = b.page.getByTestId("join-device-id");
      await waitingId.waitFor({ timeout: SLOW });
      const shownOnSecond = (await waitingId.textContent()).trim();
      const joining = await second.post("/joinStatus");
      assert.equal(joining.status, "pending");
      assert.match(joining.deviceId, /^[A-Za-z0-9_-]{16}$/);
      assert.equal(shownOnSecond, joining.deviceId.match(/.{1,4}/g).join(" "), "shown in groups of four");
      await screenshot(b.page, "live-join-waiting");

      // The first device's prompt names the same device.
      const promptId = a.page.getByTestId("approval-device-id");
      await promptId.waitFor({ timeout: SLOW });
      await a.page.getByText("Allow this device?").waitFor();
      assert.equal((await promptId.textContent()).trim(), shownOnSecond, "both devices show the same id");
      assert.equal(await b.page.getByTestId("archive-view").count(), 0, "still waiting before the answer");
      await screenshot(a.page, "live-join-approval-prompt");

      await a.page.getByRole("button", { name: "Allow" }).click();
      await a.page.getByTestId("device-approval").waitFor({ state: "detached", timeout: SLOW });
      await b.page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      await a.page.getByTestId("archive-view").waitFor();
      for (const d of [first, second]) assert.equal((await d.post("/status")).state, "unlocked", d.name);
      assert.equal((await first.post("/pendingDeviceRequests")).requests.length, 0);
      await screenshot(b.page, "live-join-second-unlocked");
      await screenshot(a.page, "live-join-first-unlocked");

      // The joined device kept its own keys: its next start unlocks silently.
      await second.restart();
      b.posts.length = 0;
      await b.page.goto(second.url);
      await b.page.getByTestId("archive-view").waitFor({ timeout: SLOW });
      assert.ok(!b.posts.includes("/unlock"));
    }),
  );
});
