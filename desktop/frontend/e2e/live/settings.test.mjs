// The settings screens in Chromium against the real program: vellumark-devserve
// with every mail account sent to the private Dovecot of scripts/with-services
// (VL_DEV_IMAP) and a real vellumark-server, all on loopback. Appearance and
// language, the account actions, a retention rule made from "Block sender…"
// and the provider purge are driven through the screens; what they changed is
// read back from the local API and, for the purge, from the mail server itself.
// Screenshots of every tab in both schemes and both languages go to VL_E2E_OUT.
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { launchBrowser, screenshot } from "../harness.mjs";
import { imapSkipReason } from "./imap.mjs";
import { skipReason, withScope } from "./program.mjs";
import {
  addressOf,
  catalogs,
  fillGenerated,
  fillSmall,
  foreignPhrases,
  mailSkipReason,
  mailboxContents,
  readZip,
  smallMailbox,
  translator,
} from "./settings-mail.mjs";

// Covers an Argon2id derivation, server round trips and archiving runs on a loaded machine.
const SLOW = 180_000;
const TEST_TIMEOUT = 1_200_000;
const skip = skipReason() ?? imapSkipReason() ?? mailSkipReason();

const PASSWORD = "correct horse battery";
const BULK = 2000;
const TABS = ["appearance", "accounts", "purge", "retention", "about"];

const T = catalogs();
const en = translator(T.en);
const ro = translator(T.ro);

/** A fresh Chromium on `device`; the interface starts in `lang`. */
async function openBrowser(scope, device, { colorScheme = "light", lang = "en" } = {}) {
  const browser = await launchBrowser({ colorScheme });
  scope.defer(() => browser.close());
  await browser.context.addInitScript((pref) => {
    if (!localStorage.getItem("vellumark.language"))
      localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref }, version: 0 }));
  }, lang);
  await browser.page.goto(device.url);
  return browser.page;
}

/** Polls `fn` until it answers a truthy value; fails with `what` after `ms`. */
async function until(fn, what, ms = SLOW) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`${what}: not reached within ${ms} ms (last: ${last?.message ?? JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

/** Waits until no run is active and the archive holds `counts` ({folder name: n}) or more. */
async function archived(device, counts) {
  return until(async () => {
    const [status, folders] = await Promise.all([device.post("/status"), device.post("/folderCounts")]);
    if (status.sync?.active) return false;
    return Object.entries(counts).every(([name, n]) => (folders.counts?.[name] ?? 0) >= n);
  }, `archive holds ${JSON.stringify(counts)}`);
}

/** The element that has the focus: its role-ish tag and text. */
const focused = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");

const settingsTab = (page, id) => page.locator(`[data-tab="${id}"]`);

async function openSettings(page, t) {
  await page.getByRole("button", { name: t("sidebar.settings"), exact: true }).click();
  await page.getByTestId("pane-settings").waitFor();
}

async function accountRow(page, email) {
  const row = page.locator(`[data-account="${email}"]`);
  await row.waitFor({ timeout: SLOW });
  return row;
}

describe("the settings screens against the real program", { skip }, () => {
  test("appearance, accounts, a rule from Block sender, the provider purge, and every tab in both languages and schemes", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const alice = addressOf(process.env.IMAP_USER);
      const bulk = addressOf(process.env.IMAP_BENCH_USER);
      const mail = smallMailbox(alice);
      const inbox = mail.filter((m) => m.folder === "INBOX");
      await fillSmall(process.env.IMAP_USER, process.env.IMAP_PASSWORD, mail);
      await fillGenerated(process.env.IMAP_BENCH_USER, process.env.IMAP_BENCH_PASSWORD, BULK);

      const server = await scope.server();
      const device = scope.device("settings", server.url, {
        VL_DEV_IMAP: `${process.env.IMAP_HOST}:${process.env.IMAPS_PORT}`,
        SSL_CERT_FILE: process.env.IMAP_CA,
      });
      await device.start();
      await device.post("/onboard", { Email: `owner.${process.pid}.${Date.now()}@example.com`, Password: PASSWORD });

      const page = await openBrowser(scope, device);
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });

      // ---- Accounts: connect one from the settings and see it listed.
      await openSettings(page, en);
      assert.equal(await settingsTab(page, "appearance").getAttribute("aria-current"), "page", "the first tab is Appearance");
      await settingsTab(page, "accounts").click();
      const form = page.getByTestId("settings-accounts").getByRole("form", { name: en("accounts.connectNew") });
      await form.getByLabel(en("accounts.email")).fill(alice);
      await form.getByLabel(en("accounts.displayName")).fill("Alice mail");
      await form.getByLabel(en("accounts.password"), { exact: true }).fill(process.env.IMAP_PASSWORD);
      await form.getByRole("button", { name: en("accounts.connect") }).click();
      await form.getByText(en("accounts.added")).waitFor({ timeout: SLOW });
      let row = await accountRow(page, alice);
      assert.match(await row.innerText(), /Alice mail/);
      assert.match(await row.innerText(), new RegExp(`· 127\\.0\\.0\\.1:${process.env.IMAPS_PORT}`));
      await archived(device, { INBOX: inbox.length, Archive: 1, Sent: 1 });

      // Update the password: a wrong one is refused with the mail server's verdict, the right one saved.
      await row.getByRole("button", { name: en("accounts.updatePassword") }).click();
      let dialog = page.getByRole("dialog", { name: en("accounts.updateTitle", { name: "Alice mail" }) });
      await dialog.getByLabel(en("accounts.password"), { exact: true }).fill("not the password");
      await dialog.getByRole("button", { name: en("common.save") }).click();
      await dialog.getByText(en("accounts.authRejected").slice(0, 40), { exact: false }).waitFor({ timeout: SLOW });
      await dialog.getByLabel(en("accounts.password"), { exact: true }).fill(process.env.IMAP_PASSWORD);
      await dialog.getByRole("button", { name: en("common.save") }).click();
      await dialog.waitFor({ state: "detached", timeout: SLOW });
      await row.getByText(en("accounts.passwordUpdated")).waitFor();

      // Disconnect: the question keeps the focus on Cancel; afterwards the row offers Reconnect.
      await row.getByRole("button", { name: en("accounts.disconnect") }).click();
      dialog = page.getByRole("dialog", { name: en("accounts.disconnectTitle", { name: "Alice mail" }) });
      await dialog.waitFor();
      assert.equal(await focused(page), en("common.cancel"));
      await dialog.getByRole("button", { name: en("accounts.disconnect") }).click();
      await dialog.waitFor({ state: "detached", timeout: SLOW });
      await row.getByText(en("accounts.disconnected"), { exact: true }).waitFor();
      assert.equal(await row.getByRole("button", { name: en("accounts.disconnect") }).count(), 0);
      assert.equal((await device.post("/accounts")).find((a) => a.email === alice)?.connected, false);

      // Reconnect with the password.
      await row.getByRole("button", { name: en("accounts.reconnect") }).click();
      dialog = page.getByRole("dialog", { name: en("accounts.updateTitle", { name: "Alice mail" }) });
      await dialog.getByLabel(en("accounts.password"), { exact: true }).fill(process.env.IMAP_PASSWORD);
      await dialog.getByRole("button", { name: en("common.save") }).click();
      await dialog.waitFor({ state: "detached", timeout: SLOW });
      await row.getByRole("button", { name: en("accounts.updatePassword") }).waitFor();
      assert.equal(await row.getByText(en("accounts.disconnected"), { exact: true }).count(), 0);
      assert.equal((await device.post("/accounts")).find((a) => a.email === alice)?.connected, true);

      // A second account with many messages, removed with its archive while the progress shows.
      await form.getByLabel(en("accounts.email")).fill(bulk);
      await form.getByLabel(en("accounts.displayName")).fill("Bulk mail");
      await form.getByLabel(en("accounts.password"), { exact: true }).fill(process.env.IMAP_BENCH_PASSWORD);
      await form.getByRole("button", { name: en("accounts.connect") }).click();
      row = await accountRow(page, bulk);
      await archived(device, { INBOX: inbox.length + BULK });
      await screenshot(page, "live-settings-accounts-two");
      await row.getByRole("button", { name: en("accounts.remove") }).click();
      dialog = page.getByRole("dialog", { name: en("accounts.removeTitle", { name: "Bulk mail" }) });
      await dialog.waitFor();
      assert.equal(await focused(page), en("common.cancel"));
      const erase = dialog.getByRole("checkbox", { name: new RegExp(en("accounts.eraseArchive")) });
      assert.equal(await erase.isChecked(), false, "the erase box starts unticked");
      await erase.check();
      const erasingSince = Date.now();
      await dialog.getByRole("button", { name: en("accounts.removeAndErase") }).click();
      const progress = dialog.getByTestId("erase-progress");
      await progress.waitFor({ timeout: SLOW });
      const seen = [await progress.innerText()];
      await screenshot(page, "live-settings-erasing");
      while (await progress.isVisible()) {
        seen.push(await progress.innerText().catch(() => ""));
        await page.waitForTimeout(200);
      }
      await dialog.waitFor({ state: "detached", timeout: SLOW });
      const erasingFor = Date.now() - erasingSince;
      // The counts are of this erasure's messages, and an erasure that outlasts a few polls of the status shows them. A quick one may
      // end before the first poll answers: then the dialog only says that it started.
      const shown = seen.map((s) => /(\d[\d,.]*)\s*\/\s*(\d[\d,.]*)/.exec(s)).filter(Boolean);
      if (erasingFor > 2000) assert.ok(shown.length > 0, `progress with counts after ${erasingFor} ms: ${seen.join(" | ")}`);
      for (const [, , total] of shown) assert.equal(Number(total.replace(/[,.]/g, "")), BULK, seen.join(" | "));
      // Each step says what it counts, and the steps never go back: the records, then the deletion from the server.
      const steps = seen.map((s) => (s.includes(en("accounts.erasing.removing")) ? 3 : /^Deleting/m.test(s) ? 2 : /^Recording/m.test(s) ? 1 : 0));
      for (let i = 1; i < steps.length; i++) if (steps[i] > 0) assert.ok(steps[i] >= Math.max(...steps.slice(0, i)), seen.join(" | "));
      await page.locator(`[data-account="${bulk}"]`).waitFor({ state: "detached" });
      assert.deepEqual(
        (await device.post("/accounts")).map((a) => a.email),
        [alice],
      );
      await until(async () => ((await device.post("/folderCounts")).counts?.INBOX ?? 0) === inbox.length, "the bulk messages are gone");

      // ---- Appearance: theme and language change the whole page at once.
      await settingsTab(page, "appearance").click();
      const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const lightBackground = await background();
      await page.getByRole("button", { name: en("appearance.theme.dark"), exact: true }).click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      await until(async () => (await background()) !== lightBackground, "a dark background", 10_000);
      assert.match(await page.evaluate(() => localStorage.getItem("vellumark.theme")), /"dark"/);
      await page.getByRole("button", { name: en("appearance.theme.light"), exact: true }).click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
      await until(async () => (await background()) === lightBackground, "the light background again", 10_000);

      await page.getByRole("button", { name: en("appearance.lang.ro"), exact: true }).click();
      await page.getByRole("heading", { level: 1, name: ro("settings.tab.appearance"), exact: true }).waitFor();
      const roText = await page.locator("body").innerText();
      const englishLeft = foreignPhrases(T.en, T.ro).filter((p) => roText.includes(p));
      assert.deepEqual(englishLeft, [], "no English phrase stays on the Romanian page");
      assert.ok(roText.includes(ro("settings.title")) && roText.includes(ro("appearance.themeDesc")));
      assert.equal(await page.getByRole("button", { name: "Română", exact: true }).getAttribute("aria-pressed"), "true");
      // Numbers and dates of the mail list follow the language.
      await page.getByRole("button", { name: ro("nav.mail"), exact: true }).click();
      const heading = page.getByTestId("list-heading");
      await heading.filter({ hasText: ro("list.messages", { n: inbox.length }) }).waitFor({ timeout: SLOW });
      const photos = mail.find((m) => m.subject === "Holiday photos");
      const sentMs = Date.parse(photos.raw.match(/^Date: (.*)$/m)[1]);
      const dateIn = (locale) =>
        page.evaluate(([ms, l]) => new Intl.DateTimeFormat(l, { year: "numeric", month: "short", day: "numeric" }).format(new Date(ms)), [sentMs, locale]);
      const photosRow = page.getByRole("option", { name: /Holiday photos/ });
      const roDate = await dateIn("ro-RO");
      const enDate = await dateIn("en-US");
      assert.notEqual(roDate, enDate);
      assert.ok((await photosRow.innerText()).includes(roDate), `${await photosRow.innerText()} shows ${roDate}`);
      await screenshot(page, "live-settings-mail-ro");
      await openSettings(page, ro);
      await settingsTab(page, "about").click();
      const stored = await page.getByTestId("settings-about").locator("dd").nth(3).innerText();
      assert.match(stored, /^\d+,\d (KB|MB|GB)$/, `stored size in Romanian: ${stored}`);
      await settingsTab(page, "appearance").click();
      await page.getByRole("button", { name: ro("appearance.lang.en"), exact: true }).click();
      await page.getByRole("heading", { level: 1, name: en("settings.tab.appearance"), exact: true }).waitFor();
      const enText = await page.locator("body").innerText();
      assert.deepEqual(foreignPhrases(T.ro, T.en).filter((p) => enText.includes(p)), [], "no Romanian phrase stays on the English page");
      await settingsTab(page, "about").click();
      assert.match(await page.getByTestId("settings-about").locator("dd").nth(3).innerText(), /^\d+\.\d (KB|MB|GB)$/);
      await page.getByRole("button", { name: en("settings.close") }).click();
      assert.ok((await photosRow.innerText()).includes(enDate), `${await photosRow.innerText()} shows ${enDate}`);

      // ---- Retention: a rule from "Block sender…", previewed, applied now, its matches in the bin.
      const blocked = mail.filter((m) => m.fate === "blocked");
      await page.getByRole("option", { name: new RegExp(blocked[0].subject) }).click({ button: "right" });
      await page.getByRole("menuitem", { name: en("retention.blockShort") }).click();
      const editor = page.getByRole("dialog", { name: en("retention.addTitle") });
      await editor.waitFor();
      assert.equal(await editor.getByLabel(en("retention.name"), { exact: true }).inputValue(), en("retention.blockName", { sender: "deals@shop.example" }));
      assert.equal(await editor.getByRole("combobox", { name: en("retention.condSender") }).inputValue(), "address");
      assert.equal(await editor.getByRole("textbox", { name: en("retention.condSender") }).inputValue(), "deals@shop.example");
      await editor.getByRole("button", { name: en("retention.preview") }).click();
      const preview = editor.getByTestId("rule-preview");
      await preview.waitFor({ timeout: SLOW });
      const previewText = await preview.innerText();
      const would = /Would erase 3 messages, freeing about ([\d.]+ (?:B|KB|MB))\./.exec(previewText);
      assert.ok(would, previewText);
      for (const m of blocked) assert.ok(previewText.includes(m.subject), `sample ${m.subject} in ${previewText}`);
      for (const m of mail.filter((x) => x.fate !== "blocked")) assert.ok(!previewText.includes(m.subject), `${m.subject} not in ${previewText}`);
      await screenshot(page, "live-settings-rule-preview");
      // Export the matches first: a ZIP of their .eml files in the user's Downloads, for the user only.
      await editor.getByRole("button", { name: en("retention.exportFirst") }).click();
      const note = editor.getByTestId("export-note");
      await note.waitFor({ timeout: SLOW });
      const exported = /^Exported 3 messages to (.+)$/.exec(await note.innerText());
      assert.ok(exported, await note.innerText());
      assert.equal(dirname(exported[1]), join(device.home, "Downloads"));
      assert.equal(statSync(exported[1]).mode & 0o777, 0o600);
      const entries = readZip(exported[1]);
      const names = entries.map((e) => e.name).join(", ");
      assert.equal(entries.length, blocked.length, names);
      assert.ok(entries.every((e) => e.name.endsWith(".eml")), names);
      for (const m of blocked) assert.ok(entries.some((e) => e.text.includes(`Message-ID: ${m.id}`)), `${m.id} in ${names}`);
      await editor.getByRole("button", { name: en("retention.save") }).click();
      const question = page.getByRole("dialog", { name: en("retention.saveConfirmTitle") });
      await question.waitFor();
      assert.equal(await focused(page), en("common.cancel"));
      await question.getByText(en("retention.saveConfirmBody", { n: 3, size: would[1], grace: 30 })).waitFor();
      await screenshot(page, "live-settings-rule-confirm");
      await question.getByRole("button", { name: en("retention.save") }).click();
      await page.getByText(en("retention.savedNew")).waitFor({ timeout: SLOW });
      await editor.waitFor({ state: "detached" });
      await heading.filter({ hasText: en("list.messages", { n: inbox.length - blocked.length }) }).waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: en("nav.trash"), exact: true }).click();
      await page.getByTestId("bin-message").nth(blocked.length - 1).waitFor({ timeout: SLOW });
      const binRows = await page.getByTestId("bin-message").allInnerTexts();
      assert.equal(binRows.length, blocked.length, binRows.join(" | "));
      for (const m of blocked) assert.ok(binRows.some((r) => r.includes(m.subject)), `${m.subject} in the bin`);
      await openSettings(page, en);
      await settingsTab(page, "retention").click();
      const ruleRow = page.getByTestId("rule-list").locator("li");
      assert.equal(await ruleRow.count(), 1);
      assert.match(await ruleRow.innerText(), /Block deals@shop\.example\s+deals@shop\.example/);

      // ---- Provider purge: the dry run for one year, then the run; the mail server checked after.
      await settingsTab(page, "purge").click();
      await page.getByText(en("purge.statusOff")).waitFor();
      await page.getByRole("button", { name: en("purge.preset.1y"), exact: true }).click();
      const runNow = page.getByRole("button", { name: en("purge.runNow") });
      assert.equal(await runNow.isDisabled(), true, "Run now waits for a dry run");
      await page.getByRole("button", { name: en("purge.dryRun") }).click();
      const report = page.getByTestId("purge-report");
      await report.waitFor({ timeout: SLOW });
      const purged = mail.filter((m) => m.fate === "purged");
      const reportText = await report.innerText();
      assert.ok(reportText.includes(en("purge.reportWould", { n: purged.length, days: 365 })), reportText);
      assert.ok(reportText.includes(en("purge.reportPreview")), reportText);
      const freed = /Frees about ([\d.]+ (?:B|KB|MB))/.exec(reportText);
      assert.ok(freed, reportText);
      // The inbox by its display name.
      assert.match(reportText, /Inbox\s+2 messages/);
      assert.match(reportText, /Archive\s+1 message\b/);
      await until(async () => !(await runNow.isDisabled()), "Run now enabled after the dry run", 10_000);
      await screenshot(page, "live-settings-purge-report");
      await runNow.click();
      const runQuestion = page.getByRole("dialog", { name: en("purge.runConfirmTitle") });
      await runQuestion.waitFor();
      assert.equal(await focused(page), en("common.cancel"));
      await runQuestion.getByText(en("purge.runConfirmBody", { n: purged.length, size: freed[1], days: 365 })).waitFor();
      await runQuestion.getByRole("button", { name: en("purge.runConfirmGo") }).click();
      await page.getByTestId("purge-result").filter({ hasText: en("purge.runResult", { moved: purged.length }) }).waitFor({ timeout: SLOW });

      // On the mail server: exactly the old messages moved to Trash; nothing else moved,
      // and the removed account's mailbox is untouched.
      const boxes = await mailboxContents(process.env.IMAP_USER, process.env.IMAP_PASSWORD);
      const ids = (pred) => mail.filter(pred).map((m) => m.id).sort();
      assert.deepEqual(boxes.Trash, ids((m) => m.fate === "purged"));
      assert.deepEqual(boxes.INBOX, ids((m) => m.folder === "INBOX" && m.fate !== "purged"));
      assert.deepEqual(boxes.Sent, ids((m) => m.folder === "Sent"));
      for (const [name, list] of Object.entries(boxes))
        if (!["Trash", "INBOX", "Sent"].includes(name)) assert.deepEqual(list, [], `${name} is empty`);
      const bulkBoxes = await mailboxContents(process.env.IMAP_BENCH_USER, process.env.IMAP_BENCH_PASSWORD);
      assert.equal(bulkBoxes.INBOX.length, BULK);
      assert.equal(bulkBoxes.Trash.length, 0);

      // Turning the daily run on shows the dry run first and says what would go today.
      await page.getByRole("button", { name: en("purge.turnOn") }).click();
      const onQuestion = page.getByRole("dialog", { name: en("purge.confirmTitle") });
      await onQuestion.waitFor({ timeout: SLOW });
      assert.equal(await focused(page), en("common.cancel"));
      await onQuestion.getByText(en("purge.confirmBody", { label: en("purge.preset.1y") })).waitFor();
      await onQuestion.getByTestId("purge-confirm-now").waitFor();
      await report.waitFor();
      await onQuestion.getByRole("button", { name: en("purge.confirmEnable") }).click();
      await page.getByText(en("purge.statusOn")).waitFor({ timeout: SLOW });
      assert.deepEqual(await device.post("/purgeSettings"), { enabled: true, olderThanDays: 365 });
      await page.getByRole("button", { name: en("purge.turnOff") }).click();
      await page.getByText(en("purge.statusOff")).waitFor({ timeout: SLOW });
      assert.deepEqual(await device.post("/purgeSettings"), { enabled: false, olderThanDays: 365 });

      // ---- Every tab, light and dark, English and Romanian.
      for (const lang of ["en", "ro"]) {
        const t = lang === "en" ? en : ro;
        for (const theme of ["light", "dark"]) {
          await page.evaluate(
            ([l, th]) => {
              localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: l }, version: 0 }));
              localStorage.setItem("vellumark.theme", JSON.stringify({ state: { theme: th }, version: 0 }));
            },
            [lang, theme],
          );
          await page.reload();
          await openSettings(page, t);
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), theme === "dark");
          for (const tab of TABS) {
            await settingsTab(page, tab).click();
            await page.getByRole("heading", { level: 1, name: t(`settings.tab.${tab}`), exact: true }).waitFor();
            if (tab === "accounts") await page.locator(`[data-account="${alice}"]`).waitFor();
            if (tab === "retention") await page.getByTestId("rule-list").waitFor();
            if (tab === "purge") await page.getByText(t("purge.statusOff")).waitFor();
            await screenshot(page, `live-settings-${tab}-${theme}-${lang}`);
          }
        }
      }
    }),
  );
});
