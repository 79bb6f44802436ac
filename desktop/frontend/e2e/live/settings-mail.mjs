// The mailboxes and the catalog behind the live test of the settings screens:
// a small hand-made mailbox whose messages each have a known fate (blocked by a
// retention rule, moved to the provider's Trash by the purge, or kept), a large
// generated one for watching an erasure, reading back what each mailbox of the
// private Dovecot holds, and the interface's two text tables.
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { imapLogin, rawMessage } from "./imap.mjs";

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../../../..");

/** Why these mailboxes cannot be made here, or undefined when they can. */
export function mailSkipReason() {
  for (const name of ["IMAP_USER", "IMAP_PASSWORD", "IMAP_BENCH_USER", "IMAP_BENCH_PASSWORD", "IMAP_DIR", "IMAP_CONF"])
    if (!process.env[name]) return `${name} not set (run under scripts/with-services)`;
  return undefined;
}

/** The address a test user logs in with (the test server takes the part before the "@"). */
export const addressOf = (user) => `${user}@example.test`;

const DAY = 86_400_000;
/** RFC 5322 date `hours` hours before now. */
const hoursAgo = (hours) => new Date(Date.now() - hours * 3_600_000).toUTCString().replace("GMT", "+0000");
const daysAgo = (days) => hoursAgo((days * DAY) / 3_600_000);

/**
 * The hand-made mailbox. `fate`: "blocked" (the sender the test blocks),
 * "purged" (older than a year: the provider purge moves it to Trash) or "kept".
 */
export function smallMailbox(owner) {
  const msg = (folder, fate, from, subject, date, id, body) => ({
    folder,
    fate,
    subject,
    id: `<${id}@settings.example.test>`,
    raw: rawMessage({ From: from, To: owner, Subject: subject, Date: date, "Message-ID": `<${id}@settings.example.test>` }, body),
  });
  const deals = "Deals Daily <deals@shop.example>";
  return [
    msg("INBOX", "blocked", deals, "Flash sale: 70% off", hoursAgo(1), "deal1", "Everything must go.\nDeals Daily"),
    msg("INBOX", "blocked", deals, "Weekend offers inside", hoursAgo(5), "deal2", "Only this weekend.\n".repeat(40)),
    msg("INBOX", "blocked", deals, "Your coupon expires", hoursAgo(30), "deal3", "Use it or lose it."),
    msg("INBOX", "kept", "Dan Reed <dan@example.test>", "Lunch on Friday", hoursAgo(2), "lunch", "Shall we meet at noon?\nDan"),
    msg("INBOX", "kept", "Bea Stone <bea@example.test>", "Quarterly figures", hoursAgo(3), "figures", "The figures are in.\nBea"),
    msg("INBOX", "purged", "Old Friend <old@example.test>", "Holiday photos", daysAgo(400), "photos", "Photos from the trip.\n".repeat(200)),
    msg("INBOX", "purged", "Old Friend <old@example.test>", "Old invoice", daysAgo(500), "invoice", "Invoice attached (not really)."),
    msg("Archive", "purged", "Tax Office <tax@example.test>", "Tax papers", daysAgo(800), "tax", "Keep these for ten years."),
    msg("Sent", "kept", owner, "Re: Lunch on Friday", hoursAgo(1.5), "reply", "Noon suits me."),
  ];
}

/** Empties every mailbox of `user` and appends `messages` (oldest last in the list, so appended first). */
export async function fillSmall(user, password, messages) {
  const imap = await imapLogin(addressOf(user), password);
  try {
    await imap.empty();
    for (const m of [...messages].reverse()) await imap.append(m.folder, m.raw);
  } finally {
    await imap.logout();
  }
}

/** Empties every mailbox of `user` and puts `count` generated messages into its inbox. */
export async function fillGenerated(user, password, count) {
  const imap = await imapLogin(addressOf(user), password);
  try {
    await imap.empty();
  } finally {
    await imap.logout();
  }
  const maildir = join(process.env.IMAP_DIR, "home", user, "Maildir");
  await run("python3", [join(root, "scripts", "imap-genmail"), String(count), maildir, "--seed", "23"]);
  await run("doveadm", ["-c", process.env.IMAP_CONF, "index", "-u", user, "INBOX"]);
}

/** Every mailbox of `user` with the Message-IDs it holds (messages without one count as "?"). */
export async function mailboxContents(user, password) {
  const imap = await imapLogin(addressOf(user), password);
  try {
    const out = {};
    for (const name of await imap.mailboxes()) {
      const quoted = `"${name.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
      const selected = await imap.command(`EXAMINE ${quoted}`);
      const exists = Number(selected.map((l) => /^\* (\d+) EXISTS$/.exec(l)).find(Boolean)?.[1] ?? 0);
      const ids = [];
      if (exists > 0) {
        const lines = await imap.command("FETCH 1:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
        let open = false;
        for (const line of lines) {
          if (/^\* \d+ FETCH /.test(line)) {
            if (open) ids.push("?");
            open = true;
            continue;
          }
          const m = /^Message-ID:\s*(<[^>]*>)/i.exec(line);
          if (m && open) {
            ids.push(m[1]);
            open = false;
          }
        }
        if (open) ids.push("?");
      }
      out[name] = ids.sort();
      await imap.command("CLOSE");
    }
    return out;
  } finally {
    await imap.logout();
  }
}

/** The interface's text tables, read from their sources: { en: {key: text}, ro: {...} }. */
export function catalogs() {
  const dir = resolve(here, "../../src/i18n");
  const tables = {};
  for (const lang of ["en", "ro"]) {
    const table = {};
    for (const line of readFileSync(join(dir, `${lang}.ts`), "utf8").split("\n")) {
      const m = /^\s*"([^"]+)":\s*("(?:[^"\\]|\\.)*"),?\s*$/.exec(line);
      if (m) table[m[1]] = JSON.parse(m[2]);
    }
    tables[lang] = table;
  }
  return tables;
}

/** `t` for one table: fills {name} placeholders from `params`. */
export function translator(table) {
  return (key, params = {}) => {
    const text = table[key];
    if (text === undefined) throw new Error(`no text for ${key}`);
    return text.replace(/\{(\w+)\}/g, (all, name) => (name in params ? String(params[name]) : all));
  };
}

/**
 * Texts of `table` that must not be on a page shown in the other language: whole
 * phrases (two words or more, no placeholders) that the other table words differently.
 */
export function foreignPhrases(table, other) {
  return Object.entries(table)
    .filter(([key, text]) => other[key] !== undefined && other[key] !== text)
    .map(([, text]) => text)
    .filter((text) => /\S\s+\S/.test(text) && !/\{\w+\}/.test(text));
}
