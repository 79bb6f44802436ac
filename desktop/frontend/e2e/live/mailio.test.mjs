// Mail in and out through the screens against the real program and the private
// Dovecot: a folder exported as an mbox file, restored into a mailbox of the
// connected account (twice: the second run adds nothing), and an mbox file dropped
// on the import section becoming an account of its own.
import assert from "node:assert/strict";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { SLOW, connectAndArchive, dateAgo, fillMailbox, folder, heading, mailAddress, newArchive, openBrowser, shot, until } from "./browse.mjs";
import { imapLogin, imapSkipReason, rawMessage } from "./imap.mjs";
import { skipReason, withScope } from "./program.mjs";

const TEST_TIMEOUT = 900_000;
const skip = skipReason() ?? imapSkipReason();
const TARGET = "Restored copy";

const ids = ["<in1@mailio.example.test>", "<in2@mailio.example.test>", "<in3@mailio.example.test>"];
const MAIL = ids.map((id, i) => ({
  folder: "INBOX",
  raw: rawMessage(
    { From: "Dan Reed <dan@example.test>", To: mailAddress(), Subject: `Note ${i + 1}`, Date: dateAgo(i + 1), "Message-ID": id },
    // A body line an mbox writer has to quote.
    `From the desk of Dan, note ${i + 1}.\nDan`,
  ),
}));

/** The Message-IDs `mailbox` of the test user holds, or null when it does not exist. */
async function mailboxIds(mailbox) {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    if (!(await imap.mailboxes()).includes(mailbox)) return null;
    await imap.command(`EXAMINE "${mailbox}"`);
    const lines = await imap.command("FETCH 1:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])").catch(() => []);
    await imap.command("CLOSE");
    return lines.flatMap((l) => /^Message-ID:\s*(<[^>]*>)/i.exec(l)?.[1] ?? []).sort();
  } finally {
    await imap.logout();
  }
}

/** Removes the restore's mailbox, so the other tests' mailbox looks as they left it. */
async function dropTarget() {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    if ((await imap.mailboxes()).includes(TARGET)) await imap.command(`DELETE "${TARGET}"`);
  } finally {
    await imap.logout();
  }
}

describe("mail in and out against the real program", { skip }, () => {
  test("exports a folder as mbox, restores it to a mailbox once, and imports a dropped mbox file", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await dropTarget();
      scope.defer(dropTarget);
      await fillMailbox(MAIL);
      const { device } = await newArchive(scope);
      await connectAndArchive(device, 3);
      const { page } = await openBrowser(scope, device, "light");
      await folder(page, "INBOX").click();
      await heading(page).filter({ hasText: "3 messages" }).waitFor({ timeout: SLOW });

      // The folder as one mbox file in Downloads, private to the user, "From " lines quoted.
      const menu = page.getByTestId("export-menu");
      await menu.click();
      await page.getByRole("menuitem", { name: "Export as mbox" }).click();
      const saved = join(device.home, "Downloads", "INBOX.mbox");
      await page.getByText(`3 messages saved: ${saved}`).waitFor({ timeout: SLOW });
      assert.equal(statSync(saved).mode & 0o777, 0o600);
      const mbox = readFileSync(saved, "latin1");
      assert.equal(mbox.match(/^From /gm).length, 3);
      assert.equal(mbox.match(/^>From the desk/gm).length, 3);
      for (const id of ids) assert.ok(mbox.includes(`Message-ID: ${id}`), id);

      // Restored into a mailbox of the account; a second run finds everything there.
      for (const want of ["3 restored, 0 already there, 0 skipped.", "0 restored, 3 already there, 0 skipped."]) {
        await menu.click();
        await page.getByRole("menuitem", { name: "Restore to a mail account…" }).click();
        const dialog = page.getByTestId("restore-dialog");
        await dialog.getByLabel("Mail account").selectOption({ label: "Test mailbox" });
        await dialog.getByLabel("Mailbox (leave empty to keep the folders)").fill(TARGET);
        await page.getByRole("button", { name: "Restore", exact: true }).click();
        await dialog.getByRole("status").filter({ hasText: want }).waitFor({ timeout: SLOW });
        await shot(page, "live-restore-report");
        await page.getByRole("button", { name: "Close", exact: true }).getByText("Close").click();
        assert.deepEqual(await mailboxIds(TARGET), ids);
      }

      // An mbox file dropped from the file manager on the import section.
      const dropped = join(device.home, "old mail.mbox");
      writeFileSync(
        dropped,
        ["<old1@mailio.example.test>", "<old2@mailio.example.test>"]
          .map((id, i) => `From old@example.test Mon Jan  1 00:00:00 2024\nMessage-ID: ${id}\nFrom: old@example.test\nSubject: Old ${i}\n\nLong ago.\n\n`)
          .join(""),
      );
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("button", { name: "Accounts", exact: true }).click();
      const target = page.getByTestId("import-mail");
      const data = await page.evaluateHandle((uri) => {
        const dt = new DataTransfer();
        dt.setData("text/uri-list", uri);
        return dt;
      }, "file://" + encodeURI(dropped));
      await target.dispatchEvent("dragover", { dataTransfer: data });
      await target.dispatchEvent("drop", { dataTransfer: data });
      await target.getByText("2 imported, 0 already in the archive, 0 unreadable.").waitFor({ timeout: SLOW });
      assert.equal(await page.getByLabel("Path on this computer").inputValue(), dropped);
      await until(async () => (await device.post("/accounts")).some((a) => a.displayName === "Imported: old mail.mbox"), "the imported account");
    }),
  );
});
