// The mail browser in Chromium against the real program: vellumark-devserve with
// every mail account sent to the private Dovecot of scripts/with-services
// (VL_DEV_IMAP), a real vellumark-server, all on loopback. The mailbox is filled
// over IMAP, the account connected through the interface's form, and what the
// archiving run stored is read back through the screens.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import {
  SLOW,
  shot,
  assertControlsNamed,
  assertNoForeign,
  assertReachable,
  dateAgo,
  fillMailbox,
  folder,
  heading,
  mailAddress,
  newArchive,
  openBrowser,
  switchLanguage,
  tabWalk,
} from "./browse.mjs";
import { imapSkipReason, rawMessage } from "./imap.mjs";
import { skipReason, withScope } from "./program.mjs";
import { catalogs, foreignPhrases, translator } from "./settings-mail.mjs";

const TEST_TIMEOUT = 900_000;
const skip = skipReason() ?? imapSkipReason();
const T = catalogs();
const en = translator(T.en);
const ro = translator(T.ro);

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

// The attachment's bytes: not text, so any recoding on the way shows.
const AGENDA = Buffer.concat([Buffer.from("%PDF-1.4\n% agenda\n"), Buffer.from([0, 1, 2, 0xfe, 0xff, 0x80]), Buffer.from("\n%%EOF\n")]);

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
      // The last line is past what the list's preview holds: only the body index finds it.
      "Hello,\nthe quarterly figures are in the shared folder.\nBea\n\n" +
        "Notes for the meeting follow below, as every quarter, with the usual tables and remarks. ".repeat(4) +
        "\nPS: the platypus budget line moved to next year.",
    ),
  },
  {
    folder: "Archive",
    subject: "Ședință de buget",
    raw: rawMessage(
      {
        From: "Ioana Pop <ioana@example.test>",
        To: mailAddress(),
        Subject: "=?utf-8?B?" + Buffer.from("Ședință de buget").toString("base64") + "?=",
        Date: dateAgo(4),
        "Message-ID": "<sedinta@example.test>",
        "MIME-Version": "1.0",
        "Content-Type": "text/plain; charset=utf-8",
        "Content-Transfer-Encoding": "8bit",
      },
      "Ne vedem joi la ședința de buget.",
    ),
  },
  {
    folder: "Archive",
    subject: "Meeting agenda",
    raw: rawMessage(
      {
        From: "Bea Stone <bea@example.test>",
        To: mailAddress(),
        Subject: "Meeting agenda",
        Date: dateAgo(5),
        "Message-ID": "<agenda@example.test>",
        "MIME-Version": "1.0",
        "Content-Type": 'multipart/mixed; boundary="m1"',
      },
      [
        "--m1",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "The agenda is attached.",
        "--m1",
        'Content-Type: text/plain; charset=utf-8; name="notes.txt"',
        'Content-Disposition: attachment; filename="notes.txt"',
        "",
        "Bring the wombat charts.",
        "--m1",
        'Content-Type: application/pdf; name="agenda.pdf"',
        'Content-Disposition: attachment; filename="agenda.pdf"',
        "Content-Transfer-Encoding: base64",
        "",
        AGENDA.toString("base64"),
        "--m1--",
      ].join("\n"),
    ),
  },
  {
    folder: "Sent",
    subject: "Re: Lunch on Friday",
    raw: rawMessage(
      {
        From: mailAddress(),
        To: "Dan Reed <dan@example.test>",
        Subject: "Re: Lunch on Friday",
        Date: dateAgo(0.5),
        "Message-ID": "<reply@example.test>",
        "In-Reply-To": "<lunch@example.test>",
        References: "<lunch@example.test>",
      },
      "Noon suits me.",
    ),
  },
];

describe("the mail browser against the real program", { skip }, () => {
  test("connects a real mailbox, archives it, and reads, searches and shows it", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      await fillMailbox(MAIL);
      const { device } = await newArchive(scope);

      const { page, outside } = await openBrowser(scope, device, "light");
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });
      const form = page.getByRole("form", { name: "Connect a new account" });
      await assertControlsNamed(page, "the empty-mail screen");
      await form.getByLabel("Email address").fill(mailAddress());
      await form.getByLabel("Display name (optional)").fill("Test mailbox");
      // A wrong password is refused by the mail server and nothing is recorded.
      await form.getByLabel("Password", { exact: true }).fill("not the password");
      await form.getByRole("button", { name: "Connect account" }).click();
      // A provider not known to want an app password: the neutral hint, no other
      // provider's instructions.
      await form.getByText("The mail server rejected this email address and password.", { exact: false }).waitFor({ timeout: SLOW });
      assert.equal(await form.getByText("app password", { exact: false }).count(), 0);
      assert.deepEqual(await device.post("/accounts"), []);
      await form.getByLabel("Password", { exact: true }).fill(process.env.IMAP_PASSWORD2);
      await form.getByRole("button", { name: "Connect account" }).click();

      // The new account starts an archiving run; the tree fills as it goes.
      await heading(page).waitFor({ timeout: SLOW });
      await page.getByTestId("sync-banner").waitFor({ state: "detached", timeout: SLOW });
      await folder(page, "Sent").filter({ hasText: "1" }).waitFor({ timeout: SLOW });
      await folder(page, "Archive").filter({ hasText: "2" }).waitFor({ timeout: SLOW });
      await folder(page, "INBOX").filter({ hasText: "3" }).waitFor({ timeout: SLOW });
      const status = await device.post("/status");
      assert.equal(status.sync.active, false);
      assert.equal(status.sync.total, MAIL.length, "the run counted every message of every mailbox");
      // The automatic run counts as a sync: the line tells its time, not "Not synced yet".
      await page.getByTestId("sync-line").filter({ hasText: "Synced just now" }).waitFor({ timeout: 10_000 });

      // The tree: the account's mailboxes under its name, the inbox first, open and
      // shown by its display name.
      await page.getByRole("button", { name: /Test mailbox/ }).waitFor();
      const folders = await page.locator("[data-folder]").evaluateAll((els) => els.map((e) => e.getAttribute("data-folder")));
      assert.equal(folders[0], "INBOX");
      assert.ok(folders.includes("Sent"), folders.join(","));
      // Empty mailboxes, where shown, carry no count.
      for (const name of ["Drafts", "Trash", "Junk"].filter((n) => folders.includes(n)))
        assert.doesNotMatch(await folder(page, name).innerText(), /\d/, name);
      assert.equal(await folder(page, "INBOX").getAttribute("aria-current"), "true");
      assert.match(await folder(page, "INBOX").innerText(), /^Inbox\s+3$/);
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
      await shot(page, "live-archive-mail-light");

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
      await shot(page, "live-archive-message-light");
      await assertControlsNamed(page, "the mail browser with an HTML message");
      await page.getByRole("radio", { name: "Plain" }).click();
      await page.getByTestId("plain-body").getByText("Spring sale: everything half price.").waitFor();

      // The keyboard: j and k move through the list and open what they reach.
      await page.getByRole("option", { name: /Lunch on Friday/ }).click();
      await page.getByTestId("plain-body").getByText("Shall we meet at noon?").waitFor({ timeout: SLOW });
      await page.keyboard.press("j");
      await page.getByTestId("html-frame").waitFor({ timeout: SLOW });
      await page.keyboard.press("j");
      await page.getByTestId("plain-body").getByText("the quarterly figures are in the shared folder.").waitFor({ timeout: SLOW });
      await page.keyboard.press("k");
      await page.getByTestId("html-frame").waitFor({ timeout: SLOW });
      assert.equal(await page.getByRole("option", { selected: true }).count(), 1);
      assert.match(await page.getByRole("option", { selected: true }).innerText(), /Spring newsletter/);

      // Search across folders, by subject and by sender; a miss; Escape goes back.
      // "/" puts the focus in the search box.
      const search = page.getByRole("searchbox", { name: "Search archive" });
      await page.keyboard.press("/");
      assert.equal(await search.evaluate((el) => el === document.activeElement), true, "/ focuses the search");
      for (const [query, subjects] of [
        ["figures", ["Quarterly figures"]],
        ["lunch", ["Re: Lunch on Friday", "Lunch on Friday"]],
        ["bea", ["Meeting agenda", "Quarterly figures"]],
        // A word only in a body, past the preview: the device indexed the text when it archived it.
        ["platypus", ["Quarterly figures"]],
        // A word only in an attachment, and the attachment's name.
        ["wombat", ["Meeting agenda"]],
        ["filename:notes", ["Meeting agenda"]],
        // What people type with punctuation is searched as words.
        ["bea@example.test", ["Meeting agenda", "Quarterly figures"]],
        ['subject:"Re: Lunch"', ["Re: Lunch on Friday"]],
        // Diacritics: the index folds them, so the word is found typed either way.
        ["sedinta", ["Ședință de buget"]],
        ["ședință", ["Ședință de buget"]],
        ["ȘEDINȚA", ["Ședință de buget"]],
        ["bugét", ["Ședință de buget"]],
      ]) {
        await search.fill(query);
        await search.press("Enter");
        const n = subjects.length;
        await heading(page).filter({ hasText: n === 1 ? `1 result for “${query}”` : `${n} results for “${query}”` }).waitFor();
        const found = await page.getByRole("option").allInnerTexts();
        assert.equal(found.length, n, `${query}: ${found.join(" | ")}`);
        for (const s of subjects) assert.ok(found.some((t) => t.includes(s)), `${query} finds ${s}: ${found.join(" | ")}`);
      }
      await page.getByRole("option", { name: /Ședință de buget/ }).click();
      await page.getByTestId("plain-body").getByText("Ne vedem joi la ședința de buget.").waitFor({ timeout: SLOW });
      await search.fill("no such words anywhere");
      await search.press("Enter");
      await page.getByText("No matches").waitFor();
      await page.keyboard.press("Escape");
      await heading(page).filter({ hasText: "3 messages" }).waitFor();

      // An attachment: the program decrypts it into its private temporary folder and
      // hands that file to the desktop's opener.
      await folder(page, "Archive").click();
      await heading(page).filter({ hasText: "2 messages" }).waitFor();
      await page.getByRole("option", { name: /Meeting agenda/ }).click();
      await page.getByTestId("attachments").getByText("Attachments (2)").waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: /^agenda\.pdf/ }).click();
      const end = Date.now() + 30_000;
      while (!existsSync(device.openedLog) && Date.now() < end) await page.waitForTimeout(100);
      const opened = readFileSync(device.openedLog, "utf8").trim().split("\n");
      assert.equal(opened.length, 1, opened.join("\n"));
      const privateDir = process.env.XDG_RUNTIME_DIR ? join(process.env.XDG_RUNTIME_DIR, "vellumark") : join(device.home, ".cache", "vellumark", "tmp");
      assert.equal(dirname(opened[0]), privateDir, "opened from the program's private folder");
      assert.match(opened[0], /agenda\.pdf$/);
      assert.equal(statSync(privateDir).mode & 0o777, 0o700);
      assert.equal(statSync(opened[0]).mode & 0o777, 0o600);
      assert.ok(readFileSync(opened[0]).equals(AGENDA), "the attachment's bytes as sent");

      // Another folder.
      await folder(page, "Sent").click();
      await heading(page).filter({ hasText: "1 message" }).waitFor();
      await page.getByRole("option", { name: /Re: Lunch on Friday/ }).click();
      await page.getByTestId("plain-body").getByText("Noon suits me.").waitFor({ timeout: SLOW });
      // The reply's conversation: the message it answers (in another folder) first;
      // opening it shows its text, the reply stays a line above it.
      const conversation = page.getByTestId("conversation");
      await conversation.getByText("Conversation: 2 messages").waitFor({ timeout: SLOW });
      const entries = conversation.getByRole("button");
      assert.equal(await entries.count(), 2);
      assert.match(await entries.nth(0).innerText(), /Dan/);
      assert.equal(await entries.nth(1).getAttribute("aria-current"), "true");
      await entries.nth(0).click();
      await page.getByTestId("plain-body").getByText("Shall we meet at noon?").waitFor({ timeout: SLOW });
      assert.equal(await conversation.getByRole("button").nth(0).getAttribute("aria-current"), "true");
      assert.match(await page.getByRole("option", { selected: true }).innerText(), /Re: Lunch on Friday/);
      await conversation.getByRole("button").nth(1).click();
      await page.getByTestId("plain-body").getByText("Noon suits me.").waitFor({ timeout: SLOW });

      // Tab reaches the rail, the search, the tree, the list and the reading pane's
      // buttons, each with a visible outline.
      const seen = await tabWalk(page, 45);
      assertReachable(seen, ["Mail", "Files", "Recycle bin", "Search archive", "Show or hide the folders of Test mailbox", "Inbox", "Sync now", "Save as .eml"], "the mail browser");
      assert.ok(seen.some((s) => s.role === "option"), "the message list is reachable");
      assert.deepEqual(outside(), [], "no request left the program's address");
      assert.equal(remoteHits, 0, "the stand-in for the remote host received nothing");

      // Romanian: the tree, the list and the reading pane, with nothing left in English.
      await switchLanguage(page, en, ro, "appearance.lang.ro");
      await page.getByRole("button", { name: ro("nav.mail"), exact: true }).click();
      await folder(page, "INBOX").click();
      await heading(page).filter({ hasText: ro("list.messages", { n: 3 }) }).waitFor();
      assert.match(await folder(page, "INBOX").innerText(), /^Inbox\s+3$/);
      assert.match(await folder(page, "Sent").innerText(), /^Trimise\s+1$/);
      assert.match(await folder(page, "Archive").innerText(), /^Arhivă\s+2$/);
      await page.getByTestId("sync-line").filter({ hasText: ro("sidebar.syncedJustNow") }).waitFor();
      await page.getByRole("option", { name: /Quarterly figures/ }).click();
      await page.getByTestId("plain-body").getByText("the quarterly figures are in the shared folder.").waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: ro("viewer.saveEml") }).waitFor();
      await assertNoForeign(page, foreignPhrases(T.en, T.ro), "the mail browser in Romanian");
      await assertControlsNamed(page, "the mail browser in Romanian");
      const roSearch = page.getByRole("searchbox", { name: ro("sidebar.searchLabel") });
      await roSearch.fill("sedinta");
      await roSearch.press("Enter");
      await heading(page).filter({ hasText: ro("list.resultsOne", { q: "sedinta" }) }).waitFor();
      await page.keyboard.press("Escape");
      await shot(page, "live-archive-mail-light-ro");
      await switchLanguage(page, ro, en, "appearance.lang.en");

      // The same archive in the dark scheme.
      const dark = await openBrowser(scope, device, "dark");
      await heading(dark.page).filter({ hasText: "3 messages" }).waitFor({ timeout: SLOW });
      await shot(dark.page, "live-archive-mail-dark");
      await dark.page.getByRole("option", { name: /Spring newsletter/ }).click();
      await dark.page.frameLocator('[data-testid="html-frame"]').locator("#headline").waitFor({ timeout: SLOW });
      await shot(dark.page, "live-archive-message-dark");
      await dark.page.waitForTimeout(1000);
      assert.deepEqual(dark.outside(), [], "no request left the program's address");
      assert.equal(remoteHits, 0, "the stand-in for the remote host received nothing");
    }),
  );
});
