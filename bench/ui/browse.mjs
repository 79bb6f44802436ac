// The archive screens on a large archive (see run): a real archive with a few
// messages of the private Dovecot, into whose state database VL_BENCH_COUNT messages
// of the state database benchmark's file (VL_BENCH_DB) are copied while its
// devserve is stopped; the devserve then starts again, unlocks silently, and
// Chromium times, inside the page, each click until its result has painted.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import {
  connectAndArchive,
  dateAgo,
  fillMailbox,
  heading,
  mailAddress,
  newArchive,
  openBrowser,
} from "../../desktop/frontend/e2e/live/browse.mjs";
import { rawMessage } from "../../desktop/frontend/e2e/live/imap.mjs";
import { withScope } from "../../desktop/frontend/e2e/live/program.mjs";

const COUNT = Number(process.env.VL_BENCH_COUNT ?? 1_000_000);
const SOURCE = process.env.VL_BENCH_DB;
const ROUNDS = 7;
const msg = (folder, subject, hours, body) => ({
  folder,
  subject,
  raw: rawMessage(
    { From: "Bea Stone <bea@example.test>", To: mailAddress(), Subject: subject, Date: dateAgo(hours), "Message-ID": `<${hours}.ui-bench@example.test>` },
    body,
  ),
});
const MAIL = [
  msg("INBOX", "Quarterly figures", 1, "the quarterly figures are in the shared folder."),
  msg("INBOX", "Lunch on Friday", 2, "Shall we meet at noon?"),
  msg("Archive", "Old minutes", 3, "Minutes of the last meeting."),
];

// Copies the benchmark's messages into the archive's state database: every message
// into the real account, the benchmark's INBOX into the inbox, its Archive into the
// archive folder and its small folders into Junk, with their full-text rows; rowids
// keep the benchmark's order (dates rise with them) above the archived ones.
const INJECT = String.raw`
import sqlite3, sys, time
db, src, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = sqlite3.connect(db)
c.execute("ATTACH ? AS b", (src,))
acct = c.execute("SELECT account_uuid FROM accounts WHERE deleted_seq IS NULL").fetchone()[0]
folders = dict((n, u) for u, n in c.execute("SELECT folder_uuid, name FROM mail_folders WHERE account_uuid = ?", (acct,)))
off = c.execute("SELECT COALESCE(MAX(rowid), 0) + 10 FROM messages").fetchone()[0]
t = time.time()
cols = "rfc822_message_id, subject, sender, snippet, sent_at, size_ciphertext, has_attachment, deleted_seq, last_modified_seq, sender_addr, sender_domain"
c.execute(f"""INSERT INTO messages (rowid, msg_uuid, account_uuid, folder_uuid, {cols})
  SELECT rowid + ?, 'bench-' || msg_uuid, ?,
         CASE folder_uuid WHEN 'INBOX' THEN ? WHEN 'Archive' THEN ? ELSE ? END, {cols}
  FROM b.messages WHERE rowid <= ?""", (off, acct, folders["INBOX"], folders["Archive"], folders["Junk"], count))
c.execute("""INSERT INTO messages_fts (rowid, msg_uuid, subject, sender, snippet)
  SELECT rowid + ?, 'bench-' || msg_uuid, subject, sender, snippet FROM b.messages_fts WHERE rowid <= ?""", (off, count))
c.commit()
n = c.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
print(f"copied into the archive: {n} messages in {time.time() - t:.1f} s")
`;

// Searches: the benchmark vocabulary's second most frequent word, two frequent words,
// a rarer one, and a word only an archived message holds.
const WORDS = ["lo", "ka lo", "mimi", "figures"];

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

await withScope(async (scope) => {
  await fillMailbox(MAIL);
  const { device } = await newArchive(scope);
  await connectAndArchive(device, MAIL.length);
  await device.stop();
  execFileSync("python3", ["-c", INJECT, join(device.dir, "state.db"), SOURCE, String(COUNT)], { stdio: "inherit" });
  const t0 = Date.now();
  await device.start();
  // The first /status unlocks from the secret store.
  await device.post("/status");
  const counts = (await device.post("/folderCounts")).counts ?? {};
  console.log(`devserve restarted and unlocked in ${Date.now() - t0} ms; folder counts ${JSON.stringify(counts)}`);

  const { page } = await openBrowser(scope, device, "light");
  await heading(page).waitFor({ timeout: 180_000 });
  await page.getByRole("option").first().waitFor({ timeout: 180_000 });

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
            else if (ms > 30000) resolve(Number.NaN);
            else requestAnimationFrame(tick);
          };
          tick();
        }),
      [sel, done.toString()],
    );
  const headingIs = (re) => `() => ${re}.test(document.querySelector('[data-testid="list-heading"]')?.textContent ?? "")`;
  const shows = (text) => `() => !!document.querySelector('[data-testid="plain-body"]')?.textContent.includes(${JSON.stringify(text)})`;
  // A folder's list is shown once the folder is current and the first row is another
  // one than before the click (the heading counts the rows shown, 200 in each).
  const switchTo = async (name) => {
    const before = await page.evaluate(() => [
      document.querySelector('[data-testid="list-heading"]')?.textContent ?? "",
      document.querySelector('[role="option"]')?.getAttribute("data-uuid") ?? "",
    ]);
    const done = `() => {
      const h = document.querySelector('[data-testid="list-heading"]')?.textContent ?? "";
      const first = document.querySelector('[role="option"]')?.getAttribute("data-uuid") ?? "";
      return !!document.querySelector('[data-folder="${name}"][aria-current="true"]') && /messages?$/.test(h) &&
        first !== "" && first !== ${JSON.stringify(before[1])};
    }`;
    return timed(`[data-folder="${name}"]`, done);
  };
  const figures = {};
  const add = async (k, v) => {
    (figures[k] ??= []).push(v);
    if (Number.isNaN(v)) {
      const state = await page.evaluate(() => [document.querySelector('[data-testid="list-heading"]')?.textContent, document.querySelector('[role="option"]')?.textContent]);
      console.log(`${k}: no result within 30 s; the list shows ${JSON.stringify(state)}`);
    }
  };
  for (let round = 0; round < ROUNDS; round++) {
    await add("folder switch", await switchTo("Archive"));
    await add("folder switch", await switchTo("Junk"));
    await add("folder switch", await switchTo("INBOX"));
    await page.getByRole("option", { name: /Quarterly figures/ }).waitFor();
    const figuresId = await page.getByRole("option", { name: /Quarterly figures/ }).getAttribute("data-uuid");
    const lunchId = await page.getByRole("option", { name: /Lunch on Friday/ }).getAttribute("data-uuid");
    // The first opening fetches and decrypts the body from the server; later ones may not.
    const opening = round === 0 ? "open message, first time" : "open message again";
    await add(opening, await timed(`[data-uuid="${figuresId}"]`, shows("the quarterly figures")));
    await add(opening, await timed(`[data-uuid="${lunchId}"]`, shows("Shall we meet at noon?")));
    for (const word of WORDS) {
      await page.getByRole("searchbox", { name: "Search archive" }).fill(word);
      await add(`search “${word}”`, await timed('form[role="search"]', headingIs(/results? for/)));
      await page.getByRole("button", { name: "Clear search" }).click();
      await heading(page).filter({ hasText: "messages" }).waitFor();
    }
  }
  for (const [k, v] of Object.entries(figures)) {
    const ok = v.filter((x) => !Number.isNaN(x));
    if (ok.length === 0) {
      console.log(`figure: ${k}: the result never showed in ${v.length} clicks`);
      continue;
    }
    console.log(
      `figure: ${k}: median ${median(ok).toFixed(0)} ms, min ${Math.min(...ok).toFixed(0)} ms, max ${Math.max(...ok).toFixed(0)} ms over ${ok.length} clicks` +
        (ok.length < v.length ? ` (${v.length - ok.length} never showed)` : "") +
        ` (${COUNT.toLocaleString("en")} benchmark messages + ${MAIL.length} archived)`,
    );
  }
  const counted = await page.getByTestId("list-heading").innerText();
  console.log(`inbox heading: ${counted}`);
});
