// Mail in and out in Chromium against a scripted archive (e2e/fakearchive.mjs): the
// export menu for a folder, a search and one message, the restore dialog (target
// account and mailbox, progress, the report), and the import section's drop target.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { fakeArchive } from "./fakearchive.mjs";
import { distDir, launchBrowser, screenshot, startAppServer } from "./harness.mjs";

let dist;
before(() => {
  dist = distDir();
});

async function withArchive(fake, fn) {
  const server = await startAppServer(dist, fake.api);
  const browser = await launchBrowser();
  await browser.context.addInitScript(() =>
    localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: "en" }, version: 0 })),
  );
  try {
    await browser.page.goto(server.url);
    await browser.page.getByTestId("list-heading").waitFor();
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

const calls = (fake, path) => fake.state.calls.filter((c) => c.path === path);

/** Waits for the next call of `path` after `n` earlier ones and returns its body. */
async function nextCall(fake, path, n) {
  await until(() => calls(fake, path).length > n, path);
  return calls(fake, path)[n].body;
}

/** A second connected account and one that is no longer connected. */
function twoAccounts() {
  const fake = fakeArchive({ messagesInInbox: 5 });
  const s = fake.state;
  for (const [uuid, email, name, connected] of [
    ["acc-2", "bob@example.net", "Bob at work", true],
    ["acc-3", "old@example.com", "Old account", false],
  ]) {
    s.accounts.push({ ...s.accounts[0], uuid, email, displayName: name, connected });
  }
  return fake;
}

describe("export menu", () => {
  test("exports the folder, the search and one message with the fields of what is shown", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    await withArchive(fake, async (page) => {
      const menu = page.getByTestId("export-menu");
      const cases = [
        // What the list shows, the item, the request's fields.
        { item: "Export as mbox", want: { FolderUuid: "acc-1:Inbox", AccountUuid: "acc-1", Format: "mbox" }, toast: "5 messages saved: /home/u/Downloads/Inbox.mbox" },
        // The account and the whole archive: a folder of mbox files each.
        { item: "Export the account as mbox files", want: { AccountUuid: "acc-1", Format: "mbox" }, toast: "6 messages saved: /home/u/Downloads/Ann Lee" },
        { item: "Export the whole archive as mbox files", want: { Format: "mbox" }, toast: "6 messages saved: /home/u/Downloads/archive" },
        { search: "Message", item: "Export as .eml files", want: { Query: "Message", Format: "eml" }, toast: "2 messages saved: /home/u/Downloads/search" },
      ];
      for (const c of cases) {
        if (c.search) {
          await page.getByRole("searchbox", { name: "Search archive" }).fill(c.search);
          await page.keyboard.press("Enter");
          await page.getByTestId("list-heading").filter({ hasText: `2 results for “${c.search}”` }).waitFor();
        }
        const n = calls(fake, "/exportMail").length;
        await menu.click();
        assert.equal(await menu.getAttribute("aria-expanded"), "true");
        await page.getByRole("menuitem", { name: c.item }).click();
        assert.deepEqual(await nextCall(fake, "/exportMail", n), c.want);
        await page.getByText(c.toast).waitFor();
        assert.equal(await page.getByRole("menu").count(), 0);
      }
      // A search has no account to export.
      await menu.click();
      assert.equal(await page.getByRole("menuitem", { name: "Export the account as mbox files" }).count(), 0);
      await menu.click();
      assert.equal(await page.getByRole("menu").count(), 0);
      await screenshot(page, "export-search");

      // One message from its right-click menu, named after its subject.
      await page.getByRole("button", { name: "Clear search" }).click();
      const n = calls(fake, "/exportMail").length;
      await page.getByRole("option", { name: /Quarterly report/ }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Export as mbox" }).click();
      assert.deepEqual(await nextCall(fake, "/exportMail", n), { Uuids: ["m-plain"], Name: "Quarterly report" });
      await page.getByText("1 messages saved: /home/u/Downloads/Quarterly report.mbox").waitFor();

      // A refused export says why.
      fake.state.exportFails = true;
      await menu.click();
      await page.getByRole("menuitem", { name: "Export as mbox" }).click();
      await page.getByText("app: export: create file: Permission denied").waitFor();
    });
  });
});

describe("restore dialog", () => {
  test("offers the connected accounts, sends the target and mailbox, shows the progress and the report", async () => {
    const fake = twoAccounts();
    await withArchive(fake, async (page) => {
      await page.getByTestId("export-menu").click();
      await page.getByRole("menuitem", { name: "Restore to a mail account…" }).click();
      const dialog = page.getByTestId("restore-dialog");
      const target = dialog.getByLabel("Mail account");
      // The account no longer connected is not offered.
      const offered = await target.locator("option").evaluateAll((os) => os.map((o) => o.textContent));
      assert.deepEqual(offered, ["Ann Lee", "Bob at work"]);
      await target.selectOption({ label: "Bob at work" });
      await dialog.getByLabel("Mailbox (leave empty to keep the folders)").fill("  Old mail ");
      await page.getByRole("button", { name: "Restore", exact: true }).click();
      const body = await nextCall(fake, "/restoreToIMAP", 0);
      assert.deepEqual(body, { FolderUuid: "acc-1:Inbox", AccountUuid: "acc-1", TargetAccountUuid: "acc-2", Mailbox: "Old mail" });

      // While it runs, the sidebar shows how far it got.
      await page.getByTestId("transfer-line").filter({ hasText: "Restoring: 2 of 4 messages" }).waitFor();
      await screenshot(page, "restore-running");
      fake.state.finishRestore({ messages: 4, appended: 2, present: 1, failed: 1, reasons: [{ messageUuid: "m-ro", mailbox: "Old mail", reason: "NO message too large" }], mailboxes: ["Old mail"] });
      await dialog.getByRole("status").filter({ hasText: "2 restored, 1 already there, 1 skipped." }).waitFor();
      await until(async () => (await page.getByTestId("transfer-line").count()) === 0, "the progress line gone");
      // Done: only Close is left.
      assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).count(), 0);
      await page.getByRole("button", { name: "Close", exact: true }).getByText("Close").click();
      await until(async () => (await dialog.count()) === 0, "the dialog closed");

      // From one message's menu: that message only, with the folders kept.
      await page.getByRole("option", { name: /Newsletter/ }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Restore to a mail account…" }).click();
      fake.state.restoreFails = true;
      await page.getByRole("button", { name: "Restore", exact: true }).click();
      assert.deepEqual(await nextCall(fake, "/restoreToIMAP", 1), { Uuids: ["m-html"], TargetAccountUuid: "acc-1" });
      // A refusal stays in the dialog, which can be tried again.
      await dialog.getByText("bad request: TargetAccountUuid is not a connected mail account").waitFor();
      assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).isEnabled(), true);
    });
  });

  test("without a connected account it says to connect one and cannot start", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    fake.state.accounts[0].connected = false;
    await withArchive(fake, async (page) => {
      await page.getByTestId("export-menu").click();
      await page.getByRole("menuitem", { name: "Restore to a mail account…" }).click();
      await page.getByTestId("restore-dialog").getByText("Connect a mail account first.").waitFor();
      assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).isDisabled(), true);
    });
  });
});

describe("import drop target", () => {
  /** Drags `uriList` over the import section and drops it there. */
  async function drop(page, uriList) {
    const target = page.getByTestId("import-mail");
    const data = await page.evaluateHandle((list) => {
      const dt = new DataTransfer();
      dt.setData("text/uri-list", list);
      return dt;
    }, uriList);
    await target.dispatchEvent("dragenter", { dataTransfer: data });
    await target.dispatchEvent("dragover", { dataTransfer: data });
    await target.dispatchEvent("drop", { dataTransfer: data });
  }

  test("a file dropped from the file manager fills the path and imports it; anything else is left alone", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    fake.state.importReply = { accountUuid: "acc-9", messages: 3, imported: 2, duplicates: 1, unreadable: 0, reasons: [], resumedAt: 0, bytes: 4096, folders: ["INBOX"] };
    await withArchive(fake, async (page) => {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByRole("button", { name: "Accounts", exact: true }).click();
      const path = page.getByLabel("Path on this computer");
      await path.waitFor();

      // A web link or another host's file is no path on this computer.
      for (const list of ["https://example.org/mail.mbox", "file://nas.example/share/mail.mbox"]) {
        await drop(page, list);
      }
      await new Promise((ok) => setTimeout(ok, 300));
      assert.equal(calls(fake, "/importMail").length, 0);
      assert.equal(await path.inputValue(), "");

      // A file manager's list: comments and the first file's path, %-escapes decoded.
      await drop(page, "# from the file manager\r\nfile:///home/ann/old%20mail/All%20mail%20%C8%99.mbox\r\nfile:///home/ann/other.mbox\r\n");
      assert.deepEqual(await nextCall(fake, "/importMail", 0), { Path: "/home/ann/old mail/All mail ș.mbox" });
      assert.equal(await path.inputValue(), "/home/ann/old mail/All mail ș.mbox");
      await page.getByText("2 imported, 1 already in the archive, 0 unreadable.").waitFor();
      await screenshot(page, "import-dropped");

      // A refused path shows the program's reason.
      fake.state.importReply = undefined;
      await drop(page, "file:///home/ann/gone.mbox");
      assert.deepEqual(await nextCall(fake, "/importMail", 1), { Path: "/home/ann/gone.mbox" });
      await page.getByText("bad request: Path does not exist").waitFor();
    });
  });
});
