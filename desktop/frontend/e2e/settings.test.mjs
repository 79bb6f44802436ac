// The settings screens in Chromium against a scripted archive: the cases the real
// program rarely or never produces on demand (an export that skipped messages, a
// refused save, a failed dry run) and which button is enabled when.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { fakeArchive } from "./fakearchive.mjs";
import { distDir, httpReply, launchBrowser, screenshot, startAppServer } from "./harness.mjs";

let dist;
before(() => {
  dist = distDir();
});

/**
 * The scripted archive with retention and purge routes of its own. `s.failSave`
 * refuses the next rule save, `s.failDryRun` the next dry run; `s.exported` is
 * how many messages an export writes.
 */
function settingsArchive() {
  const fake = fakeArchive({ messagesInInbox: 5 });
  const s = {
    rules: [],
    grace: 30,
    purge: { enabled: false, olderThanDays: 180 },
    preview: {
      count: 5,
      freedBytes: 5 * 1024 * 1024,
      byMailbox: { INBOX: 5 },
      bytesByMailbox: { INBOX: 5 * 1024 * 1024 },
      sample: [{ sender: "news@shop.example", subject: "Offer", sentAt: 1_700_000_000, mailbox: "INBOX" }],
    },
    exported: 3,
    failSave: false,
    failDryRun: false,
    calls: fake.state.calls,
  };
  const api = (path, body) => {
    switch (path) {
      case "/retentionRules":
        return { rules: s.rules, graceDays: s.grace };
      case "/retentionAudit":
        return [];
      case "/retentionPreview":
        s.calls.push({ path, body });
        return s.preview;
      case "/exportMatches":
        s.calls.push({ path, body });
        return { count: s.exported, path: "/home/ann/Downloads/archive-export.zip" };
      case "/setRetentionRule":
        s.calls.push({ path, body });
        if (s.failSave) {
          s.failSave = false;
          return httpReply(500, { error: "sync: append record: server unreachable" });
        }
        s.rules = [...s.rules.filter((r) => r.rule_id !== body.rule_id), body];
        return { ok: true };
      case "/purgeSettings":
        return s.purge;
      case "/setPurgeSettings":
        s.calls.push({ path, body });
        s.purge = { enabled: body.Enabled, olderThanDays: body.OlderThanDays };
        return { ok: true };
      case "/purgeDryRun":
        s.calls.push({ path, body });
        if (s.failDryRun) {
          s.failDryRun = false;
          return httpReply(500, { error: "purge: list messages: database is locked" });
        }
        return { count: 4, freedBytes: 2048, byMailbox: { INBOX: 4 }, bytesByMailbox: { INBOX: 2048 } };
      case "/purgeRun":
        s.calls.push({ path, body });
        return { moved: 4, skipped: 0, freedBytes: 2048 };
      default:
        return fake.api(path, body);
    }
  };
  return { s, api, fake };
}

async function withSettings(archive, fn) {
  const server = await startAppServer(dist, archive.api);
  const browser = await launchBrowser();
  await browser.context.addInitScript(() =>
    localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: "en" }, version: 0 })),
  );
  try {
    await browser.page.goto(server.url);
    await browser.page.getByTestId("list-heading").waitFor();
    await browser.page.getByRole("button", { name: "Settings", exact: true }).click();
    await fn(browser.page);
  } finally {
    await browser.close();
    await server.close();
  }
}

async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
const calls = (s, path) => s.calls.filter((c) => c.path === path);

describe("rule editor", () => {
  test("conditions enable its buttons; a partial export warns with the count; a rule that waits for the daily clean-up asks too; a refused save stays open", async () => {
    const archive = settingsArchive();
    const { s } = archive;
    await withSettings(archive, async (page) => {
      await page.locator('[data-tab="retention"]').click();
      await page.getByRole("button", { name: "Add rule" }).click();
      const editor = page.getByRole("dialog", { name: "New retention rule" });
      const previewButton = editor.getByRole("button", { name: "Preview" });
      const saveButton = editor.getByRole("button", { name: "Save rule" });
      const sender = editor.getByRole("textbox", { name: "From sender" });

      // No condition: nothing to preview or save. A sender kind without a value is none either.
      assert.ok(await previewButton.isDisabled());
      assert.ok(await saveButton.isDisabled());
      assert.ok(await sender.isDisabled(), "the value waits for a sender kind");
      await editor.getByRole("combobox", { name: "From sender" }).selectOption("domain");
      await sender.fill("   ");
      assert.ok(await previewButton.isDisabled());
      await sender.fill("shop.example");
      assert.ok(await previewButton.isEnabled());
      assert.ok(await saveButton.isEnabled());
      await editor.getByRole("combobox", { name: "From sender" }).selectOption("");
      assert.ok(await saveButton.isDisabled());
      await editor.getByRole("button", { name: "Spam folders" }).click();
      assert.equal(await editor.getByLabel("In folders (comma-separated)").inputValue(), "Spam, Junk, Bulk");
      assert.ok(await saveButton.isEnabled());
      await editor.getByLabel("In folders (comma-separated)").fill("Spam,, News ,");
      await editor.getByLabel("In folders (comma-separated)").blur();
      assert.equal(await editor.getByLabel("In folders (comma-separated)").inputValue(), "Spam, News");

      // The preview, then an export that wrote fewer messages than it matched.
      await previewButton.click();
      await editor.getByText("Would erase 5 messages, freeing about 5.0 MB.").waitFor();
      await editor.getByRole("button", { name: "Export matches first" }).click();
      const note = editor.getByTestId("export-note");
      await note.waitFor();
      assert.equal(
        await note.innerText(),
        "Exported 3 messages to /home/ann/Downloads/archive-export.zip (2 could not be read and were skipped)",
      );
      // In the warning box with its triangle, not in the green success line.
      assert.deepEqual(
        await note.evaluate((el) => [!!el.closest(".border-warning\\/40"), !!el.closest(".text-success")]),
        [true, false],
      );
      await screenshot(page, "settings-export-partial");
      // Any change of a field forgets the preview and the note.
      await editor.getByLabel("Name", { exact: true }).fill("Spam and news");
      assert.equal(await note.count(), 0);
      assert.equal(await editor.getByTestId("rule-preview").count(), 0);

      // Not applied now, the rule still bins at the daily clean-up: the question
      // comes with the previewed count and size, Cancel first and sending nothing.
      await editor.getByRole("checkbox", { name: /Apply to existing emails now/ }).uncheck();
      await editor.getByText("Only new emails are affected; existing ones are handled on the daily clean-up.").waitFor();
      await saveButton.click();
      let question = page.getByRole("dialog", { name: "Save a rule that matches archived emails?" });
      await question.waitFor();
      assert.equal(await focusedText(page), "Cancel");
      await question
        .getByText("5 messages (5.0 MB) match this rule now. The daily clean-up moves them to the Recycle Bin and erases them for good 30 days later.")
        .waitFor();
      await page.keyboard.press("Escape");
      await question.waitFor({ state: "detached" });
      assert.equal(calls(s, "/setRetentionRule").length, 0);
      await editor.waitFor();

      // A refused save keeps the editor and its rule, with the reason in it.
      s.failSave = true;
      await saveButton.click();
      question = page.getByRole("dialog", { name: "Save a rule that matches archived emails?" });
      await question.getByRole("button", { name: "Save rule" }).click();
      await editor.getByRole("alert").filter({ hasText: "sync: append record: server unreachable" }).waitFor();
      assert.equal(await editor.getByLabel("Name", { exact: true }).inputValue(), "Spam and news");

      await saveButton.click();
      await question.getByRole("button", { name: "Save rule" }).click();
      await editor.waitFor({ state: "detached" });
      const sent = calls(s, "/setRetentionRule").at(-1).body;
      assert.equal(sent.apply_now, false);
      assert.deepEqual(sent.folders, ["Spam", "News"]);
      assert.equal(sent.sender_kind, "");
      await page.getByTestId("rule-list").getByText("Spam/News").first().waitFor();
    });
  });
});

describe("auto-purge", () => {
  test("a preset saves at once while on; Run now waits for a dry run of the chosen age; turning on shows the dry run first; a failed dry run shows its error", async () => {
    const archive = settingsArchive();
    const { s } = archive;
    s.purge = { enabled: true, olderThanDays: 180 };
    await withSettings(archive, async (page) => {
      await page.locator('[data-tab="purge"]').click();
      await page.getByText("Auto-purge is ON").waitFor();
      assert.equal(await page.getByRole("button", { name: "6 months", exact: true }).getAttribute("aria-pressed"), "true");
      const runNow = page.getByRole("button", { name: "Run now" });
      assert.ok(await runNow.isDisabled());

      await page.getByRole("button", { name: "1 year", exact: true }).click();
      await until(() => calls(s, "/setPurgeSettings").length > 0, "the new age saved");
      assert.deepEqual(calls(s, "/setPurgeSettings").at(-1)?.body, { Enabled: true, OlderThanDays: 365 });

      // A failed dry run: its error in the red box, Run now still off.
      s.failDryRun = true;
      await page.getByRole("button", { name: "Dry run" }).click();
      await page.getByRole("alert").filter({ hasText: "purge: list messages: database is locked" }).waitFor();
      assert.ok(await runNow.isDisabled());

      await page.getByRole("button", { name: "Dry run" }).click();
      await page.getByTestId("purge-report").getByText("Would remove 4 messages older than 365 days.").waitFor();
      await until(() => runNow.isEnabled(), "Run now enabled");
      // Another age: the report no longer describes it.
      await page.getByRole("button", { name: "2 years", exact: true }).click();
      assert.ok(await runNow.isDisabled());
      assert.equal(await page.getByTestId("purge-report").count(), 0);

      // Off, then on again: the dry run for the chosen age comes first and the question says what would go.
      await page.getByRole("button", { name: "Turn off" }).click();
      await page.getByText("Auto-purge is OFF").waitFor();
      const before = calls(s, "/purgeDryRun").length;
      await page.getByRole("button", { name: "Turn on" }).click();
      const question = page.getByRole("dialog", { name: "Turn on automatic daily clean-up?" });
      await question.waitFor();
      assert.equal(calls(s, "/purgeDryRun").length, before + 1);
      assert.deepEqual(calls(s, "/purgeDryRun").at(-1).body, { OlderThanDays: 730 });
      assert.equal(await focusedText(page), "Cancel");
      await question.getByText("Emails older than 2 years will be moved to your email provider’s Trash automatically each day.", { exact: false }).waitFor();
      await question.getByText("Right now this would move 4 messages (2.0 KB).").waitFor();
      await screenshot(page, "settings-purge-turn-on");
      await question.getByRole("button", { name: "Yes, enable daily clean-up" }).click();
      await page.getByText("Auto-purge is ON").waitFor();
      assert.deepEqual(calls(s, "/setPurgeSettings").at(-1).body, { Enabled: true, OlderThanDays: 730 });
    });
  });
});

describe("devices", () => {
  test("this device is marked and cannot be removed; removal asks with Cancel first and says what the device keeps; a wrong current password is shown, the right one changes it", async () => {
    const archive = settingsArchive();
    const { s } = archive;
    // The first device was linked when the archive was created (the server's date).
    archive.fake.state.devices[0].linkedAt = 1709640000;
    await withSettings(archive, async (page) => {
      await page.locator('[data-tab="devices"]').click();
      const list = page.getByTestId("device-list");
      await list.getByText("This device").waitFor();
      await list.locator('[data-device="thisDevice000001"]').getByText("linked Mar 5, 2024, when the archive was created").waitFor();
      assert.equal(await list.locator('[data-device="thisDevice000001"]').getByRole("button").count(), 0);
      await list.getByText("linked at change 7").waitFor();
      await list.locator('[data-device="newPhone00000003"]').getByText("linked Mar 5, 2024").waitFor();

      await list.getByRole("button", { name: "Remove Device lostLa" }).click();
      const question = page.getByRole("dialog", { name: "Remove this device?" });
      await question.getByText(/What it already holds .* stays with it\./).waitFor();
      assert.equal(await focusedText(page), "Cancel");
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached" });
      assert.equal(calls(s, "/removeDevice").length, 0);

      await list.getByRole("button", { name: "Remove Device lostLa" }).click();
      await question.getByRole("button", { name: "Remove device" }).click();
      await question.waitFor({ state: "detached" });
      assert.deepEqual(calls(s, "/removeDevice")[0].body, { DeviceId: "lostLaptop000002" });
      await until(async () => (await list.locator("li").count()) === 2, "the removed device to leave the list");

      const change = page.getByRole("button", { name: "Change password" });
      await page.getByLabel("Current password").fill("wrong");
      await page.getByLabel("New password", { exact: true }).fill("new one");
      await page.getByLabel("New password again").fill("new on");
      await page.getByText("The two new passwords differ.").waitFor();
      assert.ok(await change.isDisabled());
      await page.getByLabel("New password again").fill("new one");
      await change.click();
      await page.getByRole("alert").filter({ hasText: "the current password is not correct" }).waitFor();
      await page.getByLabel("Current password").fill("old password");
      await change.click();
      await until(async () => (await page.getByLabel("Current password").inputValue()) === "", "the form to clear");
      assert.deepEqual(calls(s, "/changePassword").at(-1).body, { OldPassword: "old password", Password: "new one" });
      await page.getByText("The archive password was changed").waitFor();
    });
  });
});

describe("accounts signed in with the provider", () => {
  test("a working grant reads 'Signed in with' and keeps the new sign-in in the menu; a gone one asks for it, and the sidebar's line leads to its row", async () => {
    const archive = settingsArchive();
    const { state } = archive.fake;
    const token = (uuid, email, needed) => ({
      uuid,
      email,
      displayName: email,
      provider: "Google",
      host: "imap.gmail.com",
      port: 993,
      requiresAppPassword: false,
      connected: true,
      signIn: "google",
      ...(needed ? { signInNeeded: true } : {}),
    });
    state.accounts.push(token("acc-tw", "works@gmail.com", false), token("acc-tg", "gone@gmail.com", true));
    state.sync = { ...state.sync, lastError: "app: imap connect: sign in again", lastErrorKind: "sign_in", signInNeeded: ["acc-tg"] };
    await withSettings(archive, async (page) => {
      await page.getByRole("button", { name: "Close settings" }).click();
      await page.getByTestId("sync-line").getByRole("button", { name: "An account needs you to sign in again" }).click();
      const rows = page.getByTestId("settings-accounts");
      const gone = rows.locator('[data-account="gone@gmail.com"]');
      const works = rows.locator('[data-account="works@gmail.com"]');
      await gone.and(page.locator('[data-focused="true"]')).waitFor();
      assert.equal(await rows.locator('[data-focused="true"]').count(), 1, "only that account's row is brought forward");
      await gone.getByText("The sign-in with Google has ended", { exact: false }).waitFor();
      await gone.getByRole("button", { name: "Sign in again" }).waitFor();

      await works.getByText("Signed in with Google").waitFor();
      assert.equal(await works.getByRole("button", { name: "Sign in again" }).count(), 0);
      assert.equal(await works.getByRole("button", { name: "Update password" }).count(), 0, "no password to update");
      await works.getByRole("button", { name: "More for works@gmail.com" }).click();
      await works.getByRole("menuitem", { name: "Sign in again" }).click();
      await works.getByRole("button", { name: "Sign in again" }).waitFor();
    });
  });
});
