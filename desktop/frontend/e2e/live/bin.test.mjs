// The recycle bin in Chromium against the real program: messages of the private
// Dovecot, archived by vellumark-devserve into a real vellumark-server, deleted
// with the Delete key, restored, and deleted forever through the confirmation
// whose focused choice is Cancel.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  SLOW,
  assertControlsNamed,
  assertNoForeign,
  assertReachable,
  connectAndArchive,
  dateAgo,
  fillMailbox,
  folder,
  heading,
  mailAddress,
  newArchive,
  openBrowser,
  shot,
  switchLanguage,
  tabWalk,
  until,
} from "./browse.mjs";
import { imapSkipReason, rawMessage } from "./imap.mjs";
import { skipReason, withScope } from "./program.mjs";
import { catalogs, foreignPhrases, translator } from "./settings-mail.mjs";

const TEST_TIMEOUT = 900_000;
const skip = skipReason() ?? imapSkipReason();
const T = catalogs();
const en = translator(T.en);
const ro = translator(T.ro);

const message = (subject, from, hours, body) => ({
  folder: "INBOX",
  subject,
  raw: rawMessage({ From: from, To: mailAddress(), Subject: subject, Date: dateAgo(hours), "Message-ID": `<${hours}.bin@example.test>` }, body),
});
const MAIL = [
  message("Lunch on Friday", "Dan Reed <dan@example.test>", 1, "Shall we meet at noon?"),
  message("Quarterly figures", "Bea Stone <bea@example.test>", 2, "The figures are in."),
  message("Parking permit", "Facilities <desk@example.test>", 3, "Your permit is ready."),
];

const binSubjects = async (device) => ((await device.post("/trash")).messages ?? []).map((m) => m.subject).sort();

describe("the recycle bin against the real program", { skip }, () => {
  test("Delete key, restore, delete forever with Cancel focused, in both schemes and languages", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await fillMailbox(MAIL);
      const { device } = await newArchive(scope);
      await connectAndArchive(device, MAIL.length);

      const { page, outside } = await openBrowser(scope, device, "light");
      await heading(page).filter({ hasText: "3 messages" }).waitFor({ timeout: SLOW });

      // Delete from the keyboard: the selected message goes to the bin and leaves the list.
      await page.getByRole("option", { name: /Quarterly figures/ }).click();
      await page.getByTestId("plain-body").getByText("The figures are in.").waitFor({ timeout: SLOW });
      await page.keyboard.press("Delete");
      await page.getByText("Moved to the Recycle Bin").first().waitFor();
      await heading(page).filter({ hasText: "2 messages" }).waitFor();
      assert.equal(await page.getByRole("option", { name: /Quarterly figures/ }).count(), 0);
      // j moves to a row the keyboard deletes as well.
      await page.getByRole("option", { name: /Lunch on Friday/ }).click();
      await page.keyboard.press("j");
      assert.match(await page.getByRole("option", { selected: true }).innerText(), /Parking permit/);
      await page.keyboard.press("Delete");
      await heading(page).filter({ hasText: "1 message" }).waitFor();
      await folder(page, "INBOX").filter({ hasText: "1" }).waitFor();
      assert.deepEqual(await binSubjects(device), ["Parking permit", "Quarterly figures"]);

      // The bin lists both, with named controls reachable by Tab.
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByTestId("bin-usage").filter({ hasText: /^2 items · / }).waitFor({ timeout: SLOW });
      assert.equal(await page.getByTestId("bin-message").count(), 2);
      // Where each came from, the inbox by its display name.
      await page.getByTestId("bin-message").filter({ hasText: "Quarterly figures" }).getByText("Bea Stone · Test mailbox / Inbox").waitFor();
      await shot(page, "live-bin-light");
      await assertControlsNamed(page, "the recycle bin");
      const seen = await tabWalk(page, 14);
      assertReachable(seen, ["Mail", "Files", "Recycle bin", "Restore: Quarterly figures", "Delete forever: Quarterly figures", "Restore: Parking permit"], "the recycle bin");

      // The same bin in the dark scheme.
      const dark = await openBrowser(scope, device, "dark");
      await heading(dark.page).filter({ hasText: "1 message" }).waitFor({ timeout: SLOW });
      await dark.page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await dark.page.getByTestId("bin-usage").filter({ hasText: /^2 items · / }).waitFor({ timeout: SLOW });
      await shot(dark.page, "live-bin-dark");
      assert.deepEqual(dark.outside(), [], "no request left the program's address");

      // In Romanian.
      await switchLanguage(page, en, ro, "appearance.lang.ro");
      await page.getByRole("button", { name: ro("nav.trash"), exact: true }).click();
      await page.getByRole("button", { name: `${ro("trash.restore")}: Quarterly figures` }).waitFor();
      await page.getByTestId("bin-usage").filter({ hasText: new RegExp(`^${ro("trash.usage", { count: 2, size: "" })}`) }).waitFor();
      await assertNoForeign(page, foreignPhrases(T.en, T.ro), "the recycle bin in Romanian");
      await assertControlsNamed(page, "the recycle bin in Romanian");
      await shot(page, "live-bin-light-ro");
      await switchLanguage(page, ro, en, "appearance.lang.en");
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();

      // Restore, from the keyboard: Enter on the row's button, then the dialog's Restore.
      await page.getByRole("button", { name: "Restore: Quarterly figures" }).focus();
      await page.keyboard.press("Enter");
      const restore = page.getByRole("dialog", { name: "Restore item?" });
      await restore.getByText(/“Quarterly figures” will be restored to /).waitFor();
      await restore.getByRole("button", { name: "Restore" }).click();
      await page.getByTestId("bin-usage").filter({ hasText: /^1 item · / }).waitFor({ timeout: SLOW });
      assert.deepEqual(await binSubjects(device), ["Parking permit"]);
      await page.getByRole("button", { name: "Mail", exact: true }).click();
      await folder(page, "INBOX").click();
      await heading(page).filter({ hasText: "2 messages" }).waitFor({ timeout: SLOW });
      await page.getByRole("option", { name: /Quarterly figures/ }).click();
      await page.getByTestId("plain-body").getByText("The figures are in.").waitFor({ timeout: SLOW });

      // Delete forever: the dialog opens with Cancel focused, so Enter alone keeps the message.
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByRole("button", { name: "Delete forever: Parking permit" }).click();
      const purge = page.getByRole("dialog", { name: "Permanently delete?" });
      await purge.getByText("“Parking permit” will be permanently deleted.", { exact: false }).waitFor();
      assert.equal(await purge.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement), true, "Cancel has the focus");
      await assertControlsNamed(page, "the delete-forever confirmation");
      await shot(page, "live-bin-purge-light");
      await page.keyboard.press("Enter");
      await purge.waitFor({ state: "detached" });
      assert.deepEqual(await binSubjects(device), ["Parking permit"], "Enter on Cancel deleted nothing");
      await page.getByRole("button", { name: "Delete forever: Parking permit" }).click();
      await purge.getByRole("button", { name: "Delete forever" }).click();
      await page.getByText("The recycle bin is empty.", { exact: false }).waitFor({ timeout: SLOW });
      await until(async () => (await binSubjects(device)).length === 0, "an empty bin");
      // Gone for good: neither in the bin nor in any folder.
      await page.getByRole("button", { name: "Mail", exact: true }).click();
      const search = page.getByRole("searchbox", { name: "Search archive" });
      await search.fill("permit");
      await search.press("Enter");
      await page.getByText("No matches").waitFor();

      // Delete, then Undo in the toast: the message is back in its folder, the bin empty.
      await search.fill("");
      await folder(page, "INBOX").click();
      await heading(page).filter({ hasText: "2 messages" }).waitFor({ timeout: SLOW });
      await page.getByRole("option", { name: /Lunch on Friday/ }).click();
      await page.keyboard.press("Delete");
      await heading(page).filter({ hasText: "1 message" }).waitFor();
      await page.getByRole("button", { name: "Undo" }).last().click();
      await heading(page).filter({ hasText: "2 messages" }).waitFor({ timeout: SLOW });
      await until(async () => (await binSubjects(device)).length === 0, "the undone deletion to leave the bin");

      // Empty recycle bin: its confirmation counts the items and has Cancel first.
      await page.getByRole("option", { name: /Lunch on Friday/ }).click();
      await page.keyboard.press("Delete");
      await heading(page).filter({ hasText: "1 message" }).waitFor();
      await page.getByRole("option", { name: /Quarterly figures/ }).click();
      await page.keyboard.press("Delete");
      await until(async () => (await binSubjects(device)).length === 2, "two messages in the bin");
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByRole("button", { name: /^Empty recycle bin/ }).click();
      const emptying = page.getByRole("dialog", { name: "Empty the recycle bin?" });
      await emptying.getByText("All 2 items in the recycle bin will be permanently deleted", { exact: false }).waitFor();
      await page.keyboard.press("Enter");
      await emptying.waitFor({ state: "detached" });
      assert.equal((await binSubjects(device)).length, 2, "Enter on Cancel emptied nothing");
      await page.getByRole("button", { name: /^Empty recycle bin/ }).click();
      await emptying.getByRole("button", { name: "Empty recycle bin" }).click();
      await page.getByText("The recycle bin is empty.", { exact: false }).waitFor({ timeout: SLOW });
      await until(async () => (await binSubjects(device)).length === 0, "an emptied bin");
      assert.deepEqual(outside(), [], "no request left the program's address");
    }),
  );
});
