// The mail browser in Chromium against the real program: vellumark-devserve with
// every mail account sent to the private Dovecot of scripts/with-services
// (VL_DEV_IMAP), a real vellumark-server, all on loopback. The mailbox is filled
// over IMAP, the account connected through the interface's form, and what the
// archiving run stored is read back through the screens.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { after, describe, test } from "node:test";
import { launchBrowser, screenshot } from "../harness.mjs";
import { imapLogin, imapSkipReason, rawMessage } from "./imap.mjs";
import { skipReason, withScope } from "./program.mjs";

// Covers an Argon2id derivation, server round trips and an archiving run on a loaded machine.
const SLOW = 180_000;
const TEST_TIMEOUT = 900_000;
const skip = skipReason() ?? imapSkipReason();

// A loopback listener stands in for the remote host the HTML message names: any
// connection it receives is a load that reached the network.
let remoteHits = 0;
const remote = createServer((socket) => {
  remoteHits += 1;
  socket.destroy();
});
await new Promise((resolve) => remote.listen(0, "127.0.0.1", resolve));
const REMOTE = `http://127.0.0.1:${remote.address().port}`;
after(() => remote.close());

const PASSWORD = "correct horse battery";

// The mailbox's user logs in with a full address: the test server takes the part
// before the "@" as the user name, as many providers accept either form.
const mailAddress = () => `${process.env.IMAP_USER2}@example.test`;

/** RFC 5322 date `hoursAgo` hours before now. */
const dateAgo = (hoursAgo) => new Date(Date.now() - hoursAgo * 3_600_000).toUTCString().replace("GMT", "+0000");

// The mailbox, newest first in each folder. The HTML message asks for a remote
// image, a remote style sheet and a script, none of which may load.
const MAIL = [
  {
    folder: "INBOX",
    subject: "Lunch on Friday",
    raw: rawMessage(
      { From: "Dan Reed <dan@example.test>", To: mailAddress(), Subject: "Lunch on Friday", Date: dateAgo(1), "Message-ID": "<lunch@example.test>" },
      "Shall we meet at noon?\nDan",
    ),
  },
  {
    folder: "INBOX",
    subject: "Spring newsletter",
    raw: rawMessage(
      {
        From: "News Desk <news@example.test>",
        To: mailAddress(),
        Subject: "Spring newsletter",
        Date: dateAgo(2),
        "Message-ID": "<news@example.test>",
        "MIME-Version": "1.0",
        "Content-Type": 'multipart/alternative; boundary="b1"',
      },
      [
        "--b1",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "Spring sale: everything half price.",
        "--b1",
        "Content-Type: text/html; charset=utf-8",
        "",
        `<html><head><link rel="stylesheet" href="${REMOTE}/style.css"></head><body>`,
        '<h1 id="headline">Spring sale</h1><p>Everything half price.</p>',
        `<img src="${REMOTE}/pixel.png" width="1" height="1">`,
        `<script>document.title = "ran"; fetch("${REMOTE}/beacon");</script>`,
        "</body></html>",
        "--b1--",
      ].join("\n"),
    ),
  },
  {
    folder: "INBOX",
    subject: "Quarterly figures",
    raw: rawMessage(
      { From: "Bea Stone <bea@example.test>", To: mailAddress(), Subject: "Quarterly figures", Date: dateAgo(3), "Message-ID": "<figures@example.test>" },
      "Hello,\nthe quarterly figures are in the shared folder.\nBea",
    ),
  },
  {
    folder: "Sent",
    subject: "Re: Lunch on Friday",
    raw: rawMessage(
      { From: mailAddress(), To: "Dan Reed <dan@example.test>", Subject: "Re: Lunch on Friday", Date: dateAgo(0.5), "Message-ID": "<reply@example.test>" },
      "Noon suits me.",
    ),
  },
];

/** Empties the test user's mailbox and puts MAIL into it. */
async function fillMailbox() {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    await imap.empty();
    for (const m of [...MAIL].reverse()) await imap.append(m.folder, m.raw);
  } finally {
    await imap.logout();
  }
}

/**
 * A fresh Chromium on `device` with the interface in English; `outside()` lists
 * every request for anywhere but the device's own address that the page's
 * policies did not stop (Chromium's look-ahead parser asks for a frame's images
 * before its policy applies; those requests fail in the browser as "csp" and
 * never reach the network).
 */
async function openBrowser(scope, device, colorScheme) {
  const browser = await launchBrowser({ colorScheme });
  scope.defer(() => browser.close());
  await browser.context.addInitScript(() => {
    if (!localStorage.getItem("vellumark.language"))
      localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: "en" }, version: 0 }));
  });
  const requests = [];
  browser.context.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(device.url) && !/^(data|about|blob):/.test(url)) requests.push(r);
  });
  const outside = () => requests.filter((r) => r.failure()?.errorText !== "csp").map((r) => r.url());
  await browser.page.goto(device.url);
  return { page: browser.page, outside };
}

const heading = (page) => page.getByTestId("list-heading");
const folder = (page, name) => page.locator(`[data-folder="${name}"]`);

describe("the mail browser against the real program", { skip }, () => {
  test("connects a real mailbox, archives it, and reads, searches and shows it", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await fillMailbox();
      const server = await scope.server();
      const device = scope.device("a", server.url, {
        VL_DEV_IMAP: `${process.env.IMAP_HOST}:${process.env.IMAPS_PORT}`,
        SSL_CERT_FILE: process.env.IMAP_CA,
      });
      await device.start();
      await device.post("/onboard", { Email: `owner.${process.pid}.${Date.now()}@example.com`, Password: PASSWORD });

      const { page, outside } = await openBrowser(scope, device, "light");
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });
      const form = page.getByRole("form", { name: "Connect a new account" });
      await form.getByLabel("Email address").fill(mailAddress());
      await form.getByLabel("Display name (optional)").fill("Test mailbox");
      // A wrong password is refused by the mail server and nothing is recorded.
      await form.getByLabel("Password", { exact: true }).fill("not the password");
      await form.getByRole("button", { name: "Connect account" }).click();
      await form.getByText("The mail server rejected this password.", { exact: false }).waitFor({ timeout: SLOW });
      assert.deepEqual(await device.post("/accounts"), []);
      await form.getByLabel("Password", { exact: true }).fill(process.env.IMAP_PASSWORD2);
      await form.getByRole("button", { name: "Connect account" }).click();

      // The new account starts an archiving run; the tree fills as it goes.
      await heading(page).waitFor({ timeout: SLOW });
      await page.getByTestId("sync-banner").waitFor({ state: "detached", timeout: SLOW });
      await folder(page, "Sent").filter({ hasText: "1" }).waitFor({ timeout: SLOW });
      await folder(page, "INBOX").filter({ hasText: "3" }).waitFor({ timeout: SLOW });
      const status = await device.post("/status");
      assert.equal(status.sync.active, false);
      assert.equal(status.sync.total, MAIL.length, "the run counted every message of every mailbox");

      // The tree: the account's mailboxes under its name, the inbox first and open.
      await page.getByRole("button", { name: /Test mailbox/ }).waitFor();
      const folders = await page.locator("[data-folder]").evaluateAll((els) => els.map((e) => e.getAttribute("data-folder")));
      assert.equal(folders[0], "INBOX");
      assert.ok(folders.includes("Sent"), folders.join(","));
      // Empty mailboxes, where shown, carry no count.
      for (const name of ["Drafts", "Trash", "Junk", "Archive"].filter((n) => folders.includes(n)))
        assert.doesNotMatch(await folder(page, name).innerText(), /\d/, name);
      assert.equal(await folder(page, "INBOX").getAttribute("aria-current"), "true");
      assert.match(await folder(page, "INBOX").innerText(), /^INBOX\s+3$/);
      assert.match(await folder(page, "Sent").innerText(), /\s1$/);

      // The list: newest first, with senders.
      await heading(page).filter({ hasText: "3 messages" }).waitFor();
      const rows = page.getByRole("option");
      const texts = await rows.allInnerTexts();
      assert.equal(texts.length, 3);
      for (const [i, [subject, sender]] of [
        ["Lunch on Friday", "Dan"],
        ["Spring newsletter", "News"],
        ["Quarterly figures", "Bea"],
      ].entries()) {
        assert.ok(texts[i].includes(subject) && texts[i].includes(sender), `row ${i}: ${texts[i]}`);
      }
      await screenshot(page, "live-archive-mail-light");

      // A plain message: its text, no switch to a formatted view.
      await page.getByRole("option", { name: /Quarterly figures/ }).click();
      await page.getByTestId("plain-body").getByText("the quarterly figures are in the shared folder.").waitFor({ timeout: SLOW });
      assert.equal(await page.getByRole("radio", { name: "Formatted" }).count(), 0);

      // The HTML message in its sandboxed frame: shown, its script not run, nothing fetched.
      await page.getByRole("option", { name: /Spring newsletter/ }).click();
      const frame = page.getByTestId("html-frame");
      await frame.waitFor({ timeout: SLOW });
      assert.equal(await frame.getAttribute("sandbox"), "");
      await page.frameLocator('[data-testid="html-frame"]').locator("#headline").getByText("Spring sale").waitFor();
      await page.waitForTimeout(1000);
      assert.notEqual(await page.title(), "ran");
      await screenshot(page, "live-archive-message-light");
      await page.getByRole("radio", { name: "Plain" }).click();
      await page.getByTestId("plain-body").getByText("Spring sale: everything half price.").waitFor();

      // Search across folders, by subject and by sender; a miss; Escape goes back.
      const search = page.getByRole("searchbox", { name: "Search archive" });
      for (const [query, subjects] of [
        ["figures", ["Quarterly figures"]],
        ["lunch", ["Re: Lunch on Friday", "Lunch on Friday"]],
        ["bea", ["Quarterly figures"]],
      ]) {
        await search.fill(query);
        await search.press("Enter");
        const n = subjects.length;
        await heading(page).filter({ hasText: n === 1 ? `1 result for “${query}”` : `${n} results for “${query}”` }).waitFor();
        const found = await page.getByRole("option").allInnerTexts();
        assert.equal(found.length, n, `${query}: ${found.join(" | ")}`);
        for (const s of subjects) assert.ok(found.some((t) => t.includes(s)), `${query} finds ${s}: ${found.join(" | ")}`);
      }
      await search.fill("no such words anywhere");
      await search.press("Enter");
      await page.getByText("No matches").waitFor();
      await page.keyboard.press("Escape");
      await heading(page).filter({ hasText: "3 messages" }).waitFor();

      // Another folder.
      await folder(page, "Sent").click();
      await heading(page).filter({ hasText: "1 message" }).waitFor();
      await page.getByRole("option", { name: /Re: Lunch on Friday/ }).click();
      await page.getByTestId("plain-body").getByText("Noon suits me.").waitFor({ timeout: SLOW });
      assert.deepEqual(outside(), [], "no request left the program's address");
      assert.equal(remoteHits, 0, "the stand-in for the remote host received nothing");

      // The same archive in the dark scheme.
      const dark = await openBrowser(scope, device, "dark");
      await heading(dark.page).filter({ hasText: "3 messages" }).waitFor({ timeout: SLOW });
      await screenshot(dark.page, "live-archive-mail-dark");
      await dark.page.getByRole("option", { name: /Spring newsletter/ }).click();
      await dark.page.frameLocator('[data-testid="html-frame"]').locator("#headline").waitFor({ timeout: SLOW });
      await screenshot(dark.page, "live-archive-message-dark");
      await dark.page.waitForTimeout(1000);
      assert.deepEqual(dark.outside(), [], "no request left the program's address");
      assert.equal(remoteHits, 0, "the stand-in for the remote host received nothing");
    }),
  );
});
