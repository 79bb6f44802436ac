// The archive screens in Chromium against a scripted archive (e2e/fakearchive.mjs):
// reading, keyboard use, the right-click menu, the recycle bin, the file space,
// accounts, the 3-second log check, Romanian, and the accessibility tree.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { fakeArchive } from "./fakearchive.mjs";
import { distDir, launchBrowser, screenshot, startAppServer } from "./harness.mjs";

let dist;
before(() => {
  dist = distDir();
});

/** Opens the archive view on `fake` and runs `fn`; collects requests that left loopback. */
async function withArchive(fake, options, fn) {
  const server = await startAppServer(dist, fake.api);
  const browser = await launchBrowser(options);
  // Chromium's look-ahead parser may ask for a frame's images before the frame's policy
  // applies; such requests fail in the browser as "csp" and never reach the network.
  const requests = [];
  browser.context.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith("http://127.0.0.1:") && !url.startsWith("data:") && !url.startsWith("about:")) requests.push(r);
  });
  const outside = () => requests.filter((r) => r.failure()?.errorText !== "csp").map((r) => r.url());
  if (options.init) await browser.context.addInitScript(options.init);
  try {
    await browser.page.goto(server.url);
    await fn(browser.page, server, outside);
  } finally {
    await browser.close();
    await server.close();
  }
}

const heading = (page) => page.getByTestId("list-heading");
const selectedRow = (page) => page.locator('[role="option"][aria-selected="true"]');
const lastCall = (fake, path) => [...fake.state.calls].reverse().find((c) => c.path === path);

async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

describe("mail browser", () => {
  for (const scheme of ["light", "dark"]) {
    test(`shows folders, the whole folder's count with a window of its rows, a message, the bin and the file space (${scheme})`, async () => {
      const fake = fakeArchive();
      await withArchive(fake, { colorScheme: scheme }, async (page) => {
        await heading(page).filter({ hasText: "250 messages" }).waitFor();
        const folders = await page.locator("[data-folder]").evaluateAll((els) => els.map((e) => e.getAttribute("data-folder")));
        assert.deepEqual(folders, ["Inbox", "INBOX ", "Sent", "archive", "Receipts", "Spam", "Work"]);
        assert.equal(await page.locator('[data-folder="Inbox"]').getAttribute("aria-current"), "true");
        assert.match(await page.locator('[data-folder="Inbox"]').innerText(), /250/);
        assert.equal(lastCall(fake, "/messages").body.Limit, 200);
        // Only the rows on screen (and a few around them) are drawn.
        const drawn = await page.getByRole("option").count();
        assert.ok(drawn > 3 && drawn < 60, `${drawn} rows drawn`);
        await page.getByTestId("storage").getByText("3.0 GB of 20.0 GB").waitFor();
        await screenshot(page, `archive-mail-${scheme}`);

        await page.getByRole("option", { name: /Newsletter/ }).click();
        await page.getByTestId("html-frame").waitFor();
        // A dark theme shows the message's page dark too, with a switch back to light.
        const pageFilter = () => page.frameLocator('[data-testid="html-frame"]').locator("html").evaluate((el) => getComputedStyle(el).filter);
        if (scheme === "dark") {
          await until(async () => (await pageFilter()).includes("invert"), "a dark page");
          await page.getByRole("button", { name: "Light page" }).click();
          await until(async () => (await pageFilter()) === "none", "a light page");
          await page.getByRole("button", { name: "Dark page" }).click();
          await until(async () => (await pageFilter()).includes("invert"), "dark again");
        } else {
          assert.equal(await pageFilter(), "none");
          assert.equal(await page.getByRole("button", { name: "Dark page" }).count(), 0);
        }
        await screenshot(page, `archive-message-${scheme}`);

        await page.getByRole("option", { name: /Quarterly report/ }).click();
        await page.keyboard.press("Delete");
        await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
        await page.getByTestId("bin-message").first().waitFor();
        // When it was deleted: today.
        await page.getByTestId("bin-when").first().getByText(/^Deleted \w+ \d+$/).waitFor();
        await screenshot(page, `archive-bin-${scheme}`);

        await page.getByRole("button", { name: "Files", exact: true }).click();
        await page.getByTestId("file-picker").setInputFiles([
          { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("notes") },
          { name: "photo.png", mimeType: "image/png", buffer: Buffer.from("png") },
        ]);
        await page.locator('[data-name="photo.png"]').waitFor();
        await screenshot(page, `archive-files-${scheme}`);
      });
    });
  }
});

describe("reading", () => {
  test("plain and HTML messages, attachments and .eml, with no request leaving the page", async () => {
    const fake = fakeArchive();
    await withArchive(fake, {}, async (page, _server, outside) => {
      await page.getByRole("option", { name: /Quarterly report/ }).click();
      await page.getByTestId("plain-body").getByText("the numbers are attached.").waitFor();
      assert.equal(await page.getByRole("radio", { name: "Formatted" }).count(), 0, "no switch without HTML");
      // Recipients by their names as written; the rest of a long list behind a button.
      const to = page.getByTestId("recipients-To");
      assert.equal((await to.innerText()).replace(/\s+/g, " ").trim(), "To Ann Lee, Zoë Ångström, c@example.org and 2 more");
      await to.getByRole("button", { name: "and 2 more" }).click();
      assert.match(await to.innerText(), /Dan, Eve$/);
      assert.match(await page.getByTestId("recipients-Cc").innerText(), /Doe, John/);
      await page.getByTestId("attachments").getByText("Attachments (1)").waitFor();
      await page.getByRole("button", { name: /^report\.pdf/ }).click();
      await until(() => lastCall(fake, "/openAttachment"), "openAttachment");
      assert.deepEqual(lastCall(fake, "/openAttachment").body, { Uuid: "m-plain", Index: 0 });
      // "Save report.pdf…" beside it saves a copy in Downloads and says where.
      await page.getByRole("button", { name: "Save report.pdf…" }).click();
      await page.getByText("Saved in /home/u/Downloads").waitFor();
      assert.deepEqual(lastCall(fake, "/saveAttachment").body, { Uuid: "m-plain", Index: 0 });

      // Icons the program cannot serve give way to initials, as does a sender without an address.
      const avatar = page.locator('[data-uuid="m-plain"] [data-avatar]');
      await until(async () => (await avatar.getAttribute("data-avatar")) === "initials", "initials after a failed icon");
      assert.equal(await avatar.innerText(), "BS");
      assert.ok(fake.state.calls.some((c) => c.path === "/favicon"), "the icon was asked for");

      await page.getByRole("option", { name: /Newsletter/ }).click();
      const frame = page.getByTestId("html-frame");
      await frame.waitFor();
      assert.equal(await frame.getAttribute("sandbox"), "", "every sandbox restriction is on");
      assert.equal(await frame.getAttribute("referrerpolicy"), "no-referrer");
      const inner = page.frameLocator('[data-testid="html-frame"]');
      await inner.locator("#h").waitFor();
      await page.waitForTimeout(500);
      assert.deepEqual(outside(), [], "the message's remote image and form stay unloaded");
      assert.notEqual(await page.title(), "ran");
      assert.equal(await page.getByRole("radio", { name: "Formatted" }).getAttribute("aria-checked"), "true");
      await page.getByRole("radio", { name: "Plain" }).click();
      await page.getByTestId("plain-body").getByText("Spring sale").waitFor();

      await page.getByRole("button", { name: "Save as .eml" }).click();
      await page.getByTestId("toast").filter({ hasText: "Newsletter.eml" }).getByText("Saved in /home/u/Downloads").waitFor();
      assert.deepEqual(lastCall(fake, "/saveMessageEml").body, { Uuid: "m-html", Name: "Newsletter.eml" });
      // The toast offers the saved file and its folder, by the path the program chose.
      await page.getByTestId("toast").filter({ hasText: "Newsletter.eml" }).getByRole("button", { name: "Show in folder" }).click();
      assert.deepEqual(lastCall(fake, "/showInFolder").body, { Path: "/home/u/Downloads/Newsletter.eml" });
      await page.getByRole("button", { name: "Open in default mail client" }).click();
      await page.getByText("Decrypted to a temporary .eml and handed to your default mail app.").waitFor();
    });
  });

  test("a body that fails to load offers to try again", async () => {
    const fake = fakeArchive();
    fake.state.bodies.delete("m-0000");
    await withArchive(fake, {}, async (page) => {
      await page.getByRole("option", { name: /Message 0/ }).first().click();
      await page.getByText("Couldn’t load this message").waitFor();
      await page.getByText("statedb: not found").waitFor();
      fake.state.bodies.set("m-0000", { text: "Back again", html: "", date: 0, attachments: [] });
      await page.getByRole("button", { name: "Try again" }).click();
      await page.getByTestId("plain-body").getByText("Back again").waitFor();
    });
  });
});

describe("deleting and undoing", () => {
  test("Delete in the reading pane and in the menu; Undo in the toast brings the message back", async () => {
    const fake = fakeArchive({ messagesInInbox: 6 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "6 messages" }).waitFor();
      await page.getByRole("option", { name: /Message 1/ }).click();
      await page.getByTestId("message-view").getByRole("button", { name: "Delete", exact: true }).click();
      const toastBox = page.getByTestId("toast").filter({ hasText: "Moved to the Recycle Bin" });
      await toastBox.waitFor();
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
      assert.deepEqual(lastCall(fake, "/deleteMessage").body, { Uuid: "m-0001" });
      await toastBox.getByRole("button", { name: "Undo" }).click();
      await heading(page).filter({ hasText: "6 messages" }).waitFor();
      assert.deepEqual(lastCall(fake, "/restoreMessage").body, { Uuid: "m-0001" });
      assert.match(await selectedRow(page).innerText(), /Message 1/, "the restored message is selected again");

      await page.getByRole("option", { name: /Message 2/ }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Move to the Recycle Bin" }).click();
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
      assert.deepEqual(lastCall(fake, "/deleteMessage").body, { Uuid: "m-0002" });
    });
  });
});

describe("emptying the bin", () => {
  test("Enter restores in the restore question, Enter cancels emptying, the button empties", async () => {
    const fake = fakeArchive({ messagesInInbox: 6 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "6 messages" }).waitFor();
      for (const name of [/Message 0/, /Message 1/, /Message 2/]) {
        await page.getByRole("option", { name }).click();
        await page.keyboard.press("Delete");
      }
      await heading(page).filter({ hasText: "3 messages" }).waitFor();
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByTestId("bin-usage").filter({ hasText: "3 items" }).waitFor();

      await page.getByRole("button", { name: "Restore: Message 2" }).click();
      await page.getByRole("dialog", { name: "Restore item?" }).waitFor();
      await page.keyboard.press("Enter");
      await page.getByTestId("bin-usage").filter({ hasText: "2 items" }).waitFor();
      assert.equal(lastCall(fake, "/restoreMessage").body.Uuid, "m-0002");

      await page.getByRole("button", { name: "Empty recycle bin" }).click();
      const ask = page.getByRole("dialog", { name: "Empty the recycle bin?" });
      await ask.getByText("All 2 items in the recycle bin will be permanently deleted", { exact: false }).waitFor();
      await page.keyboard.press("Enter");
      await ask.waitFor({ state: "detached" });
      assert.equal(lastCall(fake, "/emptyBin"), undefined, "Enter alone erases nothing");
      await page.getByRole("button", { name: "Empty recycle bin" }).click();
      await ask.getByRole("button", { name: "Empty recycle bin" }).click();
      await page.getByText("The recycle bin is empty.", { exact: false }).waitFor();
      assert.deepEqual(lastCall(fake, "/emptyBin").body, { Confirm: true });
    });
  });
});

describe("the smallest window", () => {
  test("at 960×640 the reading pane keeps its room and every button is reachable; the list resizes", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    await withArchive(fake, {}, async (page) => {
      await page.setViewportSize({ width: 960, height: 640 });
      await page.getByRole("option", { name: /Quarterly report/ }).click();
      const pane = page.locator('[data-region="reading-pane"]');
      await pane.getByRole("button", { name: "Delete", exact: true }).waitFor();
      const box = await pane.boundingBox();
      assert.ok(box.width >= 320, `reading pane ${box.width}px wide`);
      for (const b of await pane.getByRole("button").all()) {
        const r = await b.boundingBox();
        if (!r) continue;
        assert.ok(r.x >= box.x - 1 && r.x + r.width <= box.x + box.width + 1, `${await b.innerText()} is cut off`);
      }
      await screenshot(page, "archive-960x640");

      // The list's edge drags (and the arrow keys move it); the width is kept.
      const column = page.getByTestId("list-column");
      const before = (await column.boundingBox()).width;
      const handle = page.getByRole("separator", { name: "Resize the message list" });
      await handle.focus();
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await until(async () => (await column.boundingBox()).width < before - 40, "the list narrowed");
      const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("vellumark.panes")).state.listWidth);
      assert.ok(kept < before, "the width is remembered");
    });
  });
});

describe("a hidden window", () => {
  test("asks for no status while hidden and catches up when shown", async () => {
    const fake = fakeArchive({ messagesInInbox: 4 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "4 messages" }).waitFor();
      const statusCalls = () => fake.state.calls.filter((c) => c.path === "/status").length;
      const setHidden = (hidden) =>
        page.evaluate((h) => {
          Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
          document.dispatchEvent(new Event("visibilitychange"));
        }, hidden);
      await setHidden(true);
      const before = statusCalls();
      await page.waitForTimeout(4000);
      assert.equal(statusCalls(), before, "no status poll while hidden");
      await setHidden(false);
      await until(() => statusCalls() > before, "a status poll as soon as the window shows");
    });
  });
});

describe("keyboard, search and the recycle bin", () => {
  test("j/k, Delete, / and Escape; restore and delete forever", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    const now = Math.floor(Date.now() / 1000);
    fake.addMessage({ uuid: "m-ro2", subject: "Întâlnire mâine", sender: "dana@example.ro", sentAt: now - 3600 - 43200 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "6 messages" }).waitFor();
      await page.keyboard.press("j");
      assert.match(await selectedRow(page).innerText(), /Quarterly report/);
      await page.keyboard.press("k");
      assert.match(await selectedRow(page).innerText(), /Quarterly report/, "k on the first stays");
      await page.keyboard.press("j");
      await page.keyboard.press("ArrowDown");
      assert.match(await selectedRow(page).innerText(), /Factură/);
      // Deleting selects the message that followed.
      await page.keyboard.press("Delete");
      await page.getByText("Moved to the Recycle Bin").waitFor();
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
      assert.match(await selectedRow(page).innerText(), /Message 0/);
      // "j" on the last stays; deleting the last selects the one before it.
      for (let i = 0; i < 5; i++) await page.keyboard.press("j");
      assert.match(await selectedRow(page).innerText(), /Message 1/);
      await page.keyboard.press("Delete");
      await heading(page).filter({ hasText: "4 messages" }).waitFor();
      assert.match(await selectedRow(page).innerText(), /Întâlnire/);

      // "/" focuses the search; typing "j" there does not move the selection.
      await page.keyboard.press("/");
      const search = page.getByRole("searchbox", { name: "Search archive" });
      assert.ok(await search.evaluate((el) => el === document.activeElement));
      for (const q of ["intalnire", "Întâlnire"]) {
        await search.fill(q);
        await page.keyboard.press("Enter");
        await heading(page).filter({ hasText: `1 result for “${q}”` }).waitFor();
        assert.deepEqual(lastCall(fake, "/search").body, { Query: q, Offset: 0, Limit: 200 });
      }
      await search.fill("no such words");
      await page.keyboard.press("Enter");
      await page.getByText("No matches").waitFor();
      await page.keyboard.press("Escape");
      await heading(page).filter({ hasText: "4 messages" }).waitFor();
      assert.equal(await search.inputValue(), "");
      assert.notEqual(await search.evaluate((el) => el === document.activeElement), true);

      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByTestId("bin-usage").filter({ hasText: "2 items" }).waitFor();
      await page.getByRole("button", { name: "Restore: Factură fiscală" }).click();
      const restore = page.getByRole("dialog", { name: "Restore item?" });
      await restore.getByText("“Factură fiscală” will be restored to Inbox.").waitFor();
      await restore.getByRole("button", { name: "Restore" }).click();
      await page.getByTestId("bin-usage").filter({ hasText: "1 item ·" }).waitFor();
      await page.getByRole("button", { name: "Delete forever: Message 1" }).click();
      const purge = page.getByRole("dialog", { name: "Permanently delete?" });
      await purge.getByText(/will be permanently deleted/).waitFor();
      await purge.getByRole("button", { name: "Delete forever" }).click();
      await page.getByText("The recycle bin is empty.", { exact: false }).waitFor();
      assert.equal(fake.state.messages.has("m-0001"), false);

      await page.getByRole("button", { name: "Mail", exact: true }).click();
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
    });
  });

  test("the right-click menu moves a message to another folder of its account", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
      await page.getByRole("option", { name: /Newsletter/ }).click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Message actions" });
      await menu.waitFor();
      await menu.getByRole("menuitem", { name: "Move to folder" }).hover();
      const sub = page.getByRole("menu", { name: "Move to folder" });
      const names = await sub.getByRole("menuitem").allInnerTexts();
      assert.ok(names.includes("Work") && !names.includes("Inbox"), names.join(","));
      await sub.getByRole("menuitem", { name: "Work" }).click();
      await heading(page).filter({ hasText: "4 messages" }).waitFor();
      assert.deepEqual(lastCall(fake, "/moveMessage").body, { Uuid: "m-html", FolderUuid: "acc-1:Work" });
      // The next log check brings the new count of the target folder.
      await until(async () => /2/.test(await page.locator('[data-folder="Work"]').innerText()), "Work count", 6000);

      // Escape closes the menu; it opens by keyboard too.
      await selectedRow(page).focus();
      await page.keyboard.press("Shift+F10");
      await menu.waitFor();
      await page.keyboard.press("Escape");
      assert.equal(await menu.count(), 0);
    });
  });
});

describe("a large folder", () => {
  test("scrolls to its last message a window at a time, keeps the selection and jumps to a date", async () => {
    const fake = fakeArchive({ messagesInInbox: 3000 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "3,000 messages" }).waitFor();
      const scroller = page.getByTestId("message-scroll");
      await page.getByRole("option", { name: /Message 2\b/ }).click();
      const selected = await selectedRow(page).getAttribute("data-uuid");
      await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.getByRole("option", { name: /Message 2996\b/ }).waitFor();
      const last = await page.getByRole("option").last().getAttribute("aria-posinset");
      assert.equal(last, "3000");
      assert.ok(lastCall(fake, "/messages").body.Offset >= 2800, "the last window was asked for");
      // Rows held stay bounded; the selection is an id kept across windows.
      assert.ok((await page.getByRole("option").count()) < 60);
      await scroller.evaluate((el) => (el.scrollTop = 0));
      await page.getByRole("option", { name: /Message 2\b/ }).waitFor();
      assert.equal(await selectedRow(page).getAttribute("data-uuid"), selected);
      // Message i was sent i days (and an hour) ago: jumping to 1,000 days ago shows it.
      const day = new Date(Date.now() - 1000 * 86_400_000 - 3_600_000).toISOString().slice(0, 10);
      await page.getByTestId("jump-to-date").fill(day);
      await page.getByRole("option", { name: /Message 1000\b/ }).waitFor();
      // A background pass indexing archived mail shows how far it is, then goes away.
      fake.state.textIndex = { active: true, indexed: 1200, total: 3000 };
      await page.getByTestId("text-index-line").getByText("Indexing mail for search: 1,200 of 3,000").waitFor({ timeout: 8000 });
      fake.state.textIndex = { active: false, indexed: 3000, total: 3000 };
      await page.getByTestId("text-index-line").waitFor({ state: "detached", timeout: 8000 });
    });
  });
});

describe("the 3-second log check", () => {
  test("new messages appear while the scroll position and the selection stay", async () => {
    const fake = fakeArchive();
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "250 messages" }).waitFor();
      const scroller = page.getByTestId("message-scroll");
      await scroller.evaluate((el) => (el.scrollTop = 3000));
      await page.getByRole("option", { name: /Message 40\b/ }).click();
      const before = await scroller.evaluate((el) => el.scrollTop);
      const selected = await selectedRow(page).getAttribute("data-uuid");
      const posBefore = await selectedRow(page).getAttribute("aria-posinset");
      const rowTop = async () => (await selectedRow(page).boundingBox()).y;
      const topBefore = await rowTop();
      fake.addMessage({ uuid: "m-new", subject: "Arrived later", sentAt: Math.floor(Date.now() / 1000) + 10, text: "new" });
      fake.bump();
      await heading(page).filter({ hasText: "251 messages" }).waitFor({ timeout: 8000 });
      // The selected row moved down by the one above it.
      await page.waitForFunction(
        (want) => document.querySelector('[role="option"][aria-selected="true"]')?.getAttribute("aria-posinset") === want,
        String(Number(posBefore) + 1),
      );
      assert.equal(await selectedRow(page).getAttribute("data-uuid"), selected);
      // What the user sees stays put: the list is not reset to the top, and the
      // selected row keeps its place on screen even with a row added above it.
      const after = await scroller.evaluate((el) => el.scrollTop);
      assert.ok(after >= before, `scrolled back from ${before} to ${after}`);
      assert.ok(Math.abs((await rowTop()) - topBefore) <= 2, "the selected row stays in place");
      // Without a new rev, only /status is asked.
      const n = fake.state.calls.length;
      await page.waitForTimeout(3500);
      const paths = new Set(fake.state.calls.slice(n).map((c) => c.path));
      paths.delete("/pendingDeviceRequests");
      paths.delete("/favicon");
      assert.deepEqual([...paths], ["/status"]);
    });
  });

  test("the archiving banner counts up per account and folder, and tells the run's end", async () => {
    const fake = fakeArchive({ messagesInInbox: 4 });
    fake.state.sync = { active: true, folder: "INBOX", archived: 1, total: 10, accountUuid: fake.state.accounts[0].uuid };
    const account = fake.state.accounts[0].displayName || fake.state.accounts[0].email;
    await withArchive(fake, {}, async (page) => {
      const banner = page.getByTestId("sync-banner");
      await banner.getByText(`Archiving Inbox of ${account}…`).waitFor();
      await banner.getByText("5 of 10 messages").waitFor();
      fake.addMessage({ uuid: "m-more", subject: "More" });
      await banner.getByText("6 of 10 messages").waitFor({ timeout: 8000 });
      fake.state.sync = { ...fake.state.sync, active: false, lastRunAt: Date.now(), lastRunArchived: 2 };
      await banner.waitFor({ state: "detached", timeout: 8000 });
      const done = page.getByTestId("sync-done");
      await done.getByText("Archived 2 messages").waitFor();
      await done.waitFor({ state: "detached", timeout: 10000 });
    });
  });
});

describe("file space", () => {
  test("uploads three files with one duplicate skipped, by button and by drop; folders; delete without asking again", async () => {
    const fake = fakeArchive({ messagesInInbox: 3 });
    await withArchive(fake, {}, async (page) => {
      await page.getByRole("button", { name: "Files", exact: true }).click();
      await page.getByText("No files here").waitFor();
      await page.getByTestId("file-picker").setInputFiles([{ name: "first.txt", mimeType: "text/plain", buffer: Buffer.from("one") }]);
      await page.locator('[data-name="first.txt"]').waitFor();

      await page.getByTestId("file-picker").setInputFiles([
        { name: "a.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF a") },
        { name: "copy.txt", mimeType: "text/plain", buffer: Buffer.from("one") },
        { name: "c.csv", mimeType: "text/csv", buffer: Buffer.from("x,y") },
      ]);
      const dup = page.getByRole("dialog", { name: "This file is already in your archive" });
      await dup.getByText("(as “first.txt” in My Files)", { exact: false }).waitFor();
      await dup.getByRole("button", { name: "Skip" }).click();
      await page.locator('[data-name="c.csv"]').waitFor();
      const names = await page.locator("[data-name]").evaluateAll((els) => els.map((e) => e.getAttribute("data-name")).sort());
      assert.deepEqual(names, ["a.pdf", "c.csv", "first.txt"]);
      assert.equal(fake.state.files.size, 3, "the duplicate was not stored");
      const uploads = fake.state.calls.filter((c) => c.path === "/uploadFile");
      assert.deepEqual(
        uploads.map((c) => [c.body.Name, c.body.Mime, c.body.FolderUuid, c.body.Force]),
        [
          ["first.txt", "text/plain", "", false],
          ["a.pdf", "application/pdf", "", false],
          ["copy.txt", "text/plain", "", false],
          ["c.csv", "text/csv", "", false],
        ],
      );
      assert.equal(Buffer.from(uploads[1].body.DataB64, "base64").toString(), "%PDF a");
      assert.equal(await page.locator('[data-name="a.pdf"] [data-kind]').getAttribute("data-kind"), "pdf");

      // Dropping files uploads them the same way.
      await page.locator('[data-region="file-list"]').evaluate((el) => {
        const dt = new DataTransfer();
        dt.items.add(new File(["dropped"], "dropped.md", { type: "text/markdown" }));
        el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
        el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await page.locator('[data-name="dropped.md"]').waitFor();

      // Grid view is remembered.
      await page.getByRole("radio", { name: "Grid view" }).click();
      await page.locator('[data-view="grid"]').waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("vl.filesView")), "grid");

      // A new folder inside the top level, then into it and back out by deleting it.
      await page.getByRole("button", { name: "New folder" }).click();
      const dialog = page.getByRole("dialog", { name: "New folder" });
      await dialog.getByText("Create a folder inside My Files.").waitFor();
      assert.ok(await dialog.getByRole("button", { name: "Create" }).isDisabled());
      await dialog.getByRole("textbox", { name: "Folder name" }).fill("  Taxes ");
      await page.keyboard.press("Enter");
      await page.getByRole("treeitem", { name: "Taxes" }).waitFor();
      assert.deepEqual(lastCall(fake, "/createFolder").body, { ParentUuid: "", Name: "Taxes" });
      await page.getByRole("treeitem", { name: "Taxes" }).getByRole("button", { name: "Taxes", exact: true }).click();
      await page.getByRole("heading", { name: "Taxes" }).waitFor();
      await page.getByRole("button", { name: "Delete folder Taxes" }).click();
      const ask = page.getByRole("dialog", { name: "Delete folder?" });
      await ask.getByRole("checkbox", { name: "Don’t ask again" }).check();
      await ask.getByRole("button", { name: "Delete" }).click();
      await page.getByRole("heading", { name: "My Files" }).waitFor();
      assert.equal(await page.getByRole("treeitem", { name: "Taxes" }).count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem("vl.skipFolderDeleteConfirm")), "1");

      // A file: the Delete key asks, "Don't ask again" is remembered.
      await page.locator('[data-name="c.csv"]').click();
      await page.keyboard.press("Delete");
      const askFile = page.getByRole("dialog", { name: "Move to recycle bin?" });
      await askFile.getByText("“c.csv” will be moved to the recycle bin.", { exact: false }).waitFor();
      await askFile.getByRole("checkbox", { name: "Don’t ask again" }).check();
      await askFile.getByRole("button", { name: "Delete" }).click();
      await page.locator('[data-name="c.csv"]').waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("vl.skipFileDeleteConfirm")), "1");
      await page.locator('[data-name="a.pdf"]').hover();
      await page.getByRole("button", { name: "Delete a.pdf" }).click();
      await page.locator('[data-name="a.pdf"]').waitFor({ state: "detached" });
      assert.equal(await page.getByRole("dialog").count(), 0);

      // Save a copy shows where it went.
      await page.locator('[data-name="first.txt"]').hover();
      await page.getByRole("button", { name: "Save a copy of first.txt" }).click();
      await page.getByText("/home/u/Downloads/first.txt").waitFor();

      // The bin restores a file to My Files.
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByRole("button", { name: "Restore: c.csv" }).click();
      await page.getByText("“c.csv” will be restored to My Files.").waitFor();
    });
  });
});

describe("accounts", () => {
  test("a run that left messages out says so in the sync line and on the account's row", async () => {
    const fake = fakeArchive({ messagesInInbox: 3 });
    const gap = { onServer: 10, refused: 0, tooLarge: 0, notFetched: 0, unknown: 0, checkedAt: 1 };
    fake.state.sync = {
      ...fake.state.sync,
      gaps: [
        { ...gap, accountUuid: "acc-1", mailbox: "INBOX", missing: 2, refused: 1, tooLarge: 1 },
        { ...gap, accountUuid: "acc-1", mailbox: "Receipts", missing: 1, notFetched: 1 },
      ],
    };
    await withArchive(fake, {}, async (page) => {
      const notice = page.getByTestId("gap-notice").first();
      await notice.getByText("3 messages could not be archived —").waitFor();
      await notice.getByText("details").click();
      await notice.getByText("Inbox: 2 — refused by the server (1), too large (1)").waitFor();
      await notice.getByText("Receipts: 1 — not yet fetched (1)").waitFor();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator('[data-tab="accounts"]').click();
      const row = page.locator("li[data-account]");
      await row.getByTestId("gap-notice").getByText("3 messages could not be archived —").waitFor();
      // The next check finds everything archived: the notice goes.
      fake.state.sync = { ...fake.state.sync, gaps: [] };
      await page.getByRole("button", { name: "Mail", exact: true }).click();
      await page.getByTestId("gap-notice").waitFor({ state: "detached", timeout: 8000 });
    });
  });

  test("connect from the empty-mail screen, a rejected password, then removal with erasure", async () => {
    const fake = fakeArchive({ withAccount: false });
    await withArchive(fake, {}, async (page) => {
      await page.getByText("No email account connected").waitFor();
      const form = page.getByRole("form", { name: "Connect a new account" });
      const connect = form.getByRole("button", { name: "Connect account" });
      assert.ok(await connect.isDisabled());
      const before = fake.state.calls.filter((c) => c.path === "/detectProvider").length;
      await form.getByLabel("Email address").pressSequentially("ann@gmail.com", { delay: 20 });
      await form.getByText("Gmail needs an app password — your normal password won’t work here.").waitFor();
      // Lookups wait for a pause in typing; a loaded machine may pause mid-address, so the
      // check is that keystrokes do not each cause one and that the last is for the whole address.
      const lookups = fake.state.calls.filter((c) => c.path === "/detectProvider").slice(before);
      assert.ok(lookups.length >= 1 && lookups.length < "gmail.com".length, `${lookups.length} lookups for 9 keystrokes after the @`);
      assert.equal(lookups.at(-1).body.Email, "ann@gmail.com");
      assert.equal(await form.getByRole("link", { name: "How to create one" }).getAttribute("rel"), "noopener noreferrer");
      await form.getByLabel("App password").fill("wrong");
      await connect.click();
      // Gmail's own hint, not a neutral one.
      await form.getByText("Gmail rejected this password. Gmail takes an app password here", { exact: false }).waitFor();
      await form.getByLabel("App password").fill("right one");
      await form.getByLabel("Display name (optional)").fill("Work mail");
      await connect.click();
      await heading(page).waitFor();
      assert.deepEqual(lastCall(fake, "/connectAccount").body, { Email: "ann@gmail.com", DisplayName: "Work mail", Password: "right one" });

      for (let i = 0; i < 120; i++) fake.addMessage({ uuid: `e-${i}`, accountUuid: "acc-1", subject: `Erase ${i}` });
      fake.bump();
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator('[data-tab="accounts"]').click();
      await page.getByRole("button", { name: "Remove" }).click();
      const dialog = page.getByRole("dialog", { name: "Remove Work mail from the list?" });
      await dialog.getByRole("checkbox", { name: /Also permanently erase/ }).check();
      await dialog.getByRole("button", { name: "Remove & erase emails" }).click();
      // Each step of the scripted erasure lasts 700 ms: the dialog shows its counts.
      await dialog.getByTestId("erase-progress").filter({ hasText: /\d+ \/ 120/ }).waitFor();
      await dialog.waitFor({ state: "detached", timeout: 10000 });
      assert.deepEqual(lastCall(fake, "/deleteAccount").body, { AccountUuid: "acc-1", EraseArchive: true });
      await page.getByRole("button", { name: "Mail", exact: true }).click();
      await page.getByText("No email account connected").waitFor();
    });
  });
});

describe("language and accessibility", () => {
  test("Romanian texts, folder names and number formats", async () => {
    const fake = fakeArchive();
    const init = () => localStorage.setItem("vellumark.language", '{"state":{"pref":"ro"},"version":0}');
    await withArchive(fake, { init }, async (page) => {
      await page.reload();
      await heading(page).filter({ hasText: "250 de mesaje" }).or(heading(page).filter({ hasText: "250 mesaje" })).waitFor();
      assert.equal(await page.locator('[data-folder="Receipts"]').innerText(), "Chitanțe");
      assert.equal(await page.locator('[data-folder="Work"]').innerText().then((s) => s.split("\n")[0]), "Work");
      await page.getByTestId("storage").getByText("3,0 GB din 20,0 GB").waitFor();
      await page.getByRole("searchbox", { name: "Caută în arhivă" }).waitFor();
      await screenshot(page, "archive-mail-ro");
    });
  });

  test("every control has a name, focus is visible and the sections are reachable by keyboard", async () => {
    const fake = fakeArchive({ messagesInInbox: 5 });
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "5 messages" }).waitFor();
      await page.getByRole("option", { name: /Quarterly report/ }).click();
      const unnamed = /^\s*- (button|textbox|searchbox|checkbox|radio|link|option|menuitem|treeitem)(\s*\[[^\]]*\])*:?\s*$/;
      for (const view of ["Mail", "Files", "Recycle bin", "Settings"]) {
        await page.getByRole("button", { name: view, exact: true }).click();
        await page.waitForTimeout(300);
        const tree = await page.locator("body").ariaSnapshot();
        const bad = tree.split("\n").filter((l) => unnamed.test(l));
        assert.deepEqual(bad, [], `${view}: controls without a name`);
      }
      await page.getByRole("button", { name: "Mail", exact: true }).click();

      // Tab reaches the rail, the search, the folders and the list, each with a visible outline.
      await page.locator("body").click({ position: { x: 640, y: 5 } });
      const seen = [];
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press("Tab");
        const info = await page.evaluate(() => {
          const el = document.activeElement;
          const cs = getComputedStyle(el);
          const visible = (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== "none";
          return { name: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 30), role: el.getAttribute("role") || el.tagName, visible };
        });
        if (info.role !== "BODY") seen.push(info);
      }
      const names = seen.map((s) => s.name);
      for (const want of ["Mail", "Files", "Search archive", "Inbox", "Sync now"]) {
        assert.ok(names.some((n) => n?.startsWith(want)), `${want} reachable by Tab: ${names.join(" | ")}`);
      }
      assert.ok(seen.some((s) => s.role === "option"), "the message list is reachable");
      const invisible = seen.filter((s) => !s.visible);
      assert.deepEqual(invisible, [], "focus is visible");
    });
  });
});

describe("speed", () => {
  test("prints the time from a click to its result on screen (scripted archive)", async () => {
    const fake = fakeArchive();
    await withArchive(fake, {}, async (page) => {
      await heading(page).filter({ hasText: "250 messages" }).waitFor();
      await page.getByRole("option").first().waitFor();
      // Clicks inside the page and waits, frame by frame, until `done` holds.
      const timed = (sel, done) =>
        page.evaluate(
          ([sel, done]) =>
            new Promise((resolve) => {
              const t0 = performance.now();
              const test = new Function("return (" + done + ")()");
              const el = document.querySelector(sel);
              if (el instanceof HTMLFormElement) el.requestSubmit();
              else el.click();
              const tick = () => {
                const ms = performance.now() - t0;
                if (test()) resolve(ms);
                else if (ms > 10000) resolve(Number.NaN);
                else requestAnimationFrame(tick);
              };
              tick();
            }),
          [sel, done.toString()],
        );
      const figures = {};
      for (let round = 0; round < 5; round++) {
        const add = (k, v) => (figures[k] ??= []).push(v);
        add("folder switch", await timed('[data-folder="Work"]', () => /^1 message$/.test(document.querySelector('[data-testid="list-heading"]').textContent)));
        add("folder switch", await timed('[data-folder="Inbox"]', () => /^250 messages$/.test(document.querySelector('[data-testid="list-heading"]').textContent)));
        add("open message", await timed('[data-uuid="m-plain"]', () => !!document.querySelector('[data-testid="plain-body"]')?.textContent.includes("numbers")));
        add("open message", await timed('[data-uuid="m-0010"]', () => !!document.querySelector('[data-testid="plain-body"]')?.textContent.includes("Body 10")));
        await page.getByRole("searchbox", { name: "Search archive" }).fill("snippet 1");
        add("search", await timed('form[role="search"]', () => /results for/.test(document.querySelector('[data-testid="list-heading"]').textContent)));
        await page.getByRole("button", { name: "Clear search" }).click();
        await heading(page).filter({ hasText: "250 messages" }).waitFor();
      }
      for (const [k, v] of Object.entries(figures)) {
        assert.ok(v.every((x) => !Number.isNaN(x)), `${k}: the result never showed`);
        const sorted = [...v].sort((a, b) => a - b);
        console.log(`figure: ${k}: median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms over ${v.length} clicks (scripted archive of 250 messages on loopback)`);
      }
    });
  });
});
