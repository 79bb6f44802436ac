// What the archive-screen tests against the real program share: a browser on a
// device's address that lists every request leaving it, an archive with the test
// mailbox connected and archived, and the accessibility checks (every control named,
// focus visible when reached by Tab).
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "../harness.mjs";
import { imapLogin } from "./imap.mjs";

// Covers an Argon2id derivation, server round trips and an archiving run on a loaded machine.
export const SLOW = 180_000;

export const PASSWORD = "correct horse battery";

// The mailbox's user logs in with a full address: the test server takes the part
// before the "@" as the user name, as many providers accept either form.
export const mailAddress = () => `${process.env.IMAP_USER2}@example.test`;

/** RFC 5322 date `hoursAgo` hours before now. */
export const dateAgo = (hoursAgo) => new Date(Date.now() - hoursAgo * 3_600_000).toUTCString().replace("GMT", "+0000");

/** Empties the test user's mailbox and puts `mail` ({folder, raw}, newest first per folder) into it. */
export async function fillMailbox(mail) {
  const imap = await imapLogin(mailAddress(), process.env.IMAP_PASSWORD2);
  try {
    await imap.empty();
    for (const m of [...mail].reverse()) await imap.append(m.folder, m.raw);
  } finally {
    await imap.logout();
  }
}

/** The devserve environment that sends every mail account to the private Dovecot. */
export const imapEnv = () => ({
  VL_DEV_IMAP: `${process.env.IMAP_HOST}:${process.env.IMAPS_PORT}`,
  SSL_CERT_FILE: process.env.IMAP_CA,
});

/** A server and a device with a new archive ("a", unlocked), nothing connected yet. */
export async function newArchive(scope, env = {}) {
  const server = await scope.server();
  const device = scope.device("a", server.url, { ...imapEnv(), ...env });
  await device.start();
  await device.post("/onboard", { Email: `owner.${process.pid}.${Date.now()}@example.com`, Password: PASSWORD });
  return { server, device };
}

/** Connects the test mailbox through the local API and waits until its run archived `count` messages. */
export async function connectAndArchive(device, count) {
  await device.post("/connectAccount", { Email: mailAddress(), DisplayName: "Test mailbox", Password: process.env.IMAP_PASSWORD2 });
  const end = Date.now() + SLOW;
  for (;;) {
    const { sync } = await device.post("/status");
    if (!sync.active && sync.saved === count && sync.lastRunAt) return;
    if (Date.now() > end) throw new Error(`archiving did not end with ${count} messages: ${JSON.stringify(sync)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

/**
 * A fresh Chromium on `device` with the interface in `language` (English unless
 * told); `outside()` lists every request for anywhere but the device's own
 * address that the page's policies did not stop (Chromium's look-ahead parser
 * asks for a frame's images before its policy applies; those requests fail in
 * the browser as "csp" and never reach the network).
 */
export async function openBrowser(scope, device, colorScheme, language = "en") {
  const browser = await launchBrowser({ colorScheme });
  scope.defer(() => browser.close());
  await browser.context.addInitScript((lang) => {
    if (!localStorage.getItem("vellumark.language"))
      localStorage.setItem("vellumark.language", JSON.stringify({ state: { pref: lang }, version: 0 }));
  }, language);
  const requests = [];
  const paths = [];
  browser.context.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(device.url) && !/^(data|about|blob):/.test(url)) requests.push(r);
    else if (url.startsWith(device.url)) paths.push(new URL(url).pathname);
  });
  const outside = () => requests.filter((r) => r.failure()?.errorText !== "csp").map((r) => r.url());
  await browser.page.goto(device.url);
  return { page: browser.page, outside, paths };
}

export const heading = (page) => page.getByTestId("list-heading");
export const folder = (page, name) => page.locator(`[data-folder="${name}"]`);

// A line of the accessibility snapshot for an interactive control without a name.
const UNNAMED = /^\s*- (button|textbox|searchbox|checkbox|radio|switch|combobox|link|option|menuitem|treeitem|slider|spinbutton|tab)(\s*\[[^\]]*\])*:?\s*$/;

/** Fails when a control on the page has no accessible name; `where` names the screen. */
export async function assertControlsNamed(page, where) {
  const tree = await page.locator("body").ariaSnapshot();
  const bad = tree.split("\n").filter((l) => UNNAMED.test(l));
  assert.deepEqual(bad, [], `${where}: controls without a name`);
  return tree;
}

/**
 * Presses Tab `presses` times from the top of the page and answers what got the
 * focus each time: its name, role and whether an outline or ring shows it.
 */
export async function tabWalk(page, presses) {
  await page.locator("body").click({ position: { x: 640, y: 5 } });
  const seen = [];
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const cs = getComputedStyle(el);
      const visible = (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== "none";
      const name = el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent?.trim().slice(0, 40) || "";
      return { name, role: el.getAttribute("role") || el.tagName.toLowerCase(), visible };
    });
    if (info) seen.push(info);
  }
  return seen;
}

/** Fails unless each of `names` got the focus (by its name's start) with a visible outline. */
export function assertReachable(seen, names, where) {
  const got = seen.map((s) => s.name);
  for (const want of names) assert.ok(got.some((n) => n.startsWith(want)), `${where}: ${want} reachable by Tab: ${got.join(" | ")}`);
  assert.deepEqual(
    seen.filter((s) => !s.visible),
    [],
    `${where}: focus is visible on every control`,
  );
}

/** Switches the interface's language in Settings, Appearance (`from` and `to`: translators). */
export async function switchLanguage(page, from, to, toKey) {
  await page.getByRole("button", { name: from("sidebar.settings"), exact: true }).click();
  await page.getByTestId("pane-settings").waitFor();
  await page.locator('[data-tab="appearance"]').click();
  await page.getByRole("button", { name: from(toKey), exact: true }).click();
  await page.getByRole("heading", { level: 1, name: to("settings.tab.appearance"), exact: true }).waitFor();
}

/** Fails when a phrase of `foreign` (see foreignPhrases) is on the page. */
export async function assertNoForeign(page, phrases, where) {
  const text = await page.locator("body").innerText();
  assert.deepEqual(
    phrases.filter((p) => text.includes(p)),
    [],
    `${where}: no phrase of the other language`,
  );
}

/** A screenshot once transitions (the rail's colours, a dialog's fade) have ended. */
export async function shot(page, name) {
  await page.waitForTimeout(400);
  await screenshot(page, name);
}

/** Polls `fn` until it answers a truthy value; fails with `what` after `ms`. */
export async function until(fn, what, ms = SLOW, every = 150) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
