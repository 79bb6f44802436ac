// The file space in Chromium against the real program: uploads into a real
// vellumark-server through vellumark-devserve, the duplicate question, folders, a
// large file through the streamed upload with its progress bar, and the bytes read
// back through "Save a copy" and "Open".
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { screenshot } from "../harness.mjs";
import {
  SLOW,
  assertControlsNamed,
  assertNoForeign,
  assertReachable,
  newArchive,
  openBrowser,
  shot,
  switchLanguage,
  tabWalk,
  until,
} from "./browse.mjs";
import { skipReason, withScope } from "./program.mjs";
import { catalogs, foreignPhrases, translator } from "./settings-mail.mjs";

const TEST_TIMEOUT = 900_000;
const skip = skipReason();
const T = catalogs();
const en = translator(T.en);
const ro = translator(T.ro);

// Above the interface's bound for the streamed upload (1 MiB), small enough for a
// loaded machine.
const LARGE_BYTES = 48 * 1024 * 1024 + 123;
const work = mkdtempSync(join(tmpdir(), "vl-e2e-files-"));
after(() => rmSync(work, { recursive: true, force: true }));

const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");
const row = (page, name) => page.locator(`[data-name="${name}"]`);

/** Waits for the desktop opener's `n`th call and answers the path it was given. */
async function openedPath(device, n) {
  return until(() => {
    if (!existsSync(device.openedLog)) return undefined;
    const lines = readFileSync(device.openedLog, "utf8").trim().split("\n");
    return lines.length >= n ? lines[n - 1] : undefined;
  }, `opener call ${n}`);
}

describe("the file space against the real program", { skip }, () => {
  test("uploads with a duplicate skipped, folders, a large streamed file read back byte for byte, both schemes and languages", { timeout: TEST_TIMEOUT }, () =>
    withScope(async (scope) => {
      const { device } = await newArchive(scope);
      const { page, outside, paths } = await openBrowser(scope, device, "light");
      await page.getByText("No email account connected").waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: "Files", exact: true }).click();
      await page.getByText("No files here").waitFor({ timeout: SLOW });
      const picker = page.getByTestId("file-picker");

      // One file, then three of which the middle one has the first one's bytes.
      await picker.setInputFiles([{ name: "first.txt", mimeType: "text/plain", buffer: Buffer.from("one and only") }]);
      await row(page, "first.txt").waitFor({ timeout: SLOW });
      await picker.setInputFiles([
        { name: "a.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4 a") },
        { name: "copy.txt", mimeType: "text/plain", buffer: Buffer.from("one and only") },
        { name: "c.csv", mimeType: "text/csv", buffer: Buffer.from("x,y\n1,2\n") },
      ]);
      const dup = page.getByRole("dialog", { name: "This file is already in your archive" });
      await dup.getByText("(as “first.txt” in My Files)", { exact: false }).waitFor({ timeout: SLOW });
      await assertControlsNamed(page, "the duplicate question");
      await dup.getByRole("button", { name: "Skip" }).click();
      await row(page, "c.csv").waitFor({ timeout: SLOW });
      const names = await page.locator("[data-name]").evaluateAll((els) => els.map((e) => e.getAttribute("data-name")).sort());
      assert.deepEqual(names, ["a.pdf", "c.csv", "first.txt"]);
      assert.deepEqual(
        (await device.post("/files", { FolderUuid: "" })).map((f) => f.name).sort(),
        ["a.pdf", "c.csv", "first.txt"],
        "the program stored no copy of the duplicate",
      );

      // A folder, made and deleted.
      await page.getByRole("button", { name: "New folder" }).click();
      const dialog = page.getByRole("dialog", { name: "New folder" });
      await dialog.getByRole("textbox", { name: "Folder name" }).fill("Taxes");
      await page.keyboard.press("Enter");
      await page.getByRole("treeitem", { name: "Taxes" }).waitFor({ timeout: SLOW });
      assert.deepEqual((await device.post("/fileFolders")).map((f) => f.name), ["Taxes"]);
      await page.getByRole("treeitem", { name: "Taxes" }).getByRole("button", { name: "Taxes", exact: true }).click();
      await page.getByRole("heading", { name: "Taxes" }).waitFor();
      await page.getByRole("button", { name: "Delete folder Taxes" }).click();
      const ask = page.getByRole("dialog", { name: "Delete folder?" });
      await ask.getByRole("button", { name: "Delete" }).click();
      await page.getByRole("heading", { name: "My Files" }).waitFor({ timeout: SLOW });
      assert.equal(await page.getByRole("treeitem", { name: "Taxes" }).count(), 0);
      assert.deepEqual(await device.post("/fileFolders"), []);

      // A large file: raw bytes through the streamed upload, with a bar that moves.
      const large = randomBytes(LARGE_BYTES);
      const largePath = join(work, "big.bin");
      writeFileSync(largePath, large);
      // The page notes the bar's values and the request's own times: from the send of
      // the body to its reply, and each upload progress event the browser fired.
      await page.evaluate(() => {
        window.__progress = [];
        window.__events = [];
        const seen = () => {
          const bar = document.querySelector('[data-testid="upload-progress"] [role="progressbar"]');
          // A bar without a value moves while the browser has not told how far it is.
          if (bar) window.__progress.push(bar.hasAttribute("aria-valuenow") ? Number(bar.getAttribute("aria-valuenow")) : "moving");
        };
        new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
        const send = XMLHttpRequest.prototype.send;
        XMLHttpRequest.prototype.send = function (body) {
          window.__events.push(["send", performance.now()]);
          this.upload.addEventListener("progress", (e) => window.__events.push(["progress", performance.now(), e.loaded]));
          this.addEventListener("load", () => window.__events.push(["load", performance.now()]));
          return send.call(this, body);
        };
      });
      const t0 = Date.now();
      await picker.setInputFiles(largePath);
      await page.getByTestId("upload-progress").getByText("Uploading big.bin").waitFor({ timeout: SLOW });
      await screenshot(page, "live-files-upload-light");
      await row(page, "big.bin").waitFor({ timeout: SLOW });
      const shownMs = Date.now() - t0;
      await page.getByTestId("upload-progress").waitFor({ state: "detached", timeout: SLOW });
      const progress = await page.evaluate(() => window.__progress);
      const events = await page.evaluate(() => window.__events);
      const sent = events.find((e) => e[0] === "send")[1];
      const replied = events.find((e) => e[0] === "load")[1];
      const mb = LARGE_BYTES / 1e6;
      console.log(
        `figure: ${mb.toFixed(0)} MB streamed upload from Chromium through devserve: ${(replied - sent).toFixed(0)} ms from sending the body to the reply ` +
          `(${((mb / (replied - sent)) * 1000).toFixed(0)} MB/s), ${shownMs} ms from choosing the file to its row in the list; ` +
          `${events.filter((e) => e[0] === "progress").length} upload progress event(s); the bar showed ${[...new Set(progress)].join(", ")} %`,
      );
      assert.ok(progress.length > 0, "the progress bar was shown while the file went up");
      assert.equal(progress.at(-1), 100, "the bar ends full");
      const values = progress.filter((p) => p !== "moving");
      assert.ok(values.every((p, i) => i === 0 || p >= values[i - 1]), `the bar never goes back: ${progress.join(",")}`);
      assert.ok(progress.includes("moving") || values.some((p) => p > 0 && p < 100), `the bar showed the upload going on: ${progress.join(",")}`);
      assert.equal(paths.filter((p) => p === "/uploadFileStream").length, 1, "the large file took the streamed path");
      assert.equal(paths.filter((p) => p === "/uploadFile").length, 4, "the small ones (and the duplicate) went as JSON");
      const stored = (await device.post("/files", { FolderUuid: "" })).find((f) => f.name === "big.bin");
      // The list's size is the sealed object's: the plaintext and a little framing.
      assert.ok(stored.size >= LARGE_BYTES && stored.size < LARGE_BYTES + 4096, `stored size ${stored.size}`);

      // Read back: a copy in Downloads, a second one beside it, and the opened file in
      // the program's private folder; every one byte for byte.
      const want = sha256(large);
      await page.getByRole("button", { name: "Save a copy of big.bin" }).click();
      const saved = join(device.home, "Downloads", "big.bin");
      await page.getByText(saved).waitFor({ timeout: SLOW });
      assert.equal(sha256(readFileSync(saved)), want, "the saved copy");
      assert.equal(statSync(saved).mode & 0o777, 0o600);
      await page.getByRole("button", { name: "Save a copy of big.bin" }).click();
      const second = join(device.home, "Downloads", "big (1).bin");
      await page.getByText(second).waitFor({ timeout: SLOW });
      assert.equal(sha256(readFileSync(second)), want, "the second copy, beside the first");
      await page.getByRole("button", { name: "Open big.bin" }).click();
      const opened = await openedPath(device, 1);
      const privateDir = process.env.XDG_RUNTIME_DIR ? join(process.env.XDG_RUNTIME_DIR, "vellumark") : join(device.home, ".cache", "vellumark", "tmp");
      assert.equal(dirname(opened), privateDir, "opened from the program's private folder");
      assert.equal(statSync(privateDir).mode & 0o777, 0o700);
      assert.equal(sha256(readFileSync(opened)), want, "the opened file");
      await page.getByRole("button", { name: "Open first.txt" }).click();
      assert.equal(readFileSync(await openedPath(device, 2), "utf8"), "one and only");

      // Named controls, reachable by Tab with a visible outline.
      await assertControlsNamed(page, "the file space");
      const seen = await tabWalk(page, 40);
      assertReachable(seen, ["Mail", "Files", "Recycle bin", "My Files", "Upload", "New folder", "List view", "Open big.bin", "Save a copy of big.bin", "Delete big.bin"], "the file space");
      await shot(page, "live-files-light");
      await page.getByRole("radio", { name: "Grid view" }).click();
      await shot(page, "live-files-grid-light");
      await page.getByRole("radio", { name: "List view" }).click();

      // Delete a file and restore it from the bin.
      await page.getByRole("button", { name: "Delete c.csv" }).click();
      const del = page.getByRole("dialog", { name: "Move to recycle bin?" });
      await del.getByText("“c.csv” will be moved to the recycle bin.", { exact: false }).waitFor();
      await del.getByRole("button", { name: "Delete" }).click();
      await row(page, "c.csv").waitFor({ state: "detached", timeout: SLOW });
      await page.getByRole("button", { name: "Recycle bin", exact: true }).click();
      await page.getByTestId("bin-file").filter({ hasText: "c.csv" }).waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: "Restore: c.csv" }).click();
      const restore = page.getByRole("dialog", { name: "Restore item?" });
      await restore.getByText("“c.csv” will be restored to My Files.").waitFor();
      await restore.getByRole("button", { name: "Restore" }).click();
      await page.getByText("The recycle bin is empty.", { exact: false }).waitFor({ timeout: SLOW });
      await page.getByRole("button", { name: "Files", exact: true }).click();
      await row(page, "c.csv").waitFor({ timeout: SLOW });

      // The dark scheme.
      const dark = await openBrowser(scope, device, "dark");
      await dark.page.getByRole("button", { name: "Files", exact: true }).click();
      await row(dark.page, "big.bin").waitFor({ timeout: SLOW });
      await shot(dark.page, "live-files-dark");
      assert.deepEqual(dark.outside(), [], "no request left the program's address");

      // Romanian.
      await switchLanguage(page, en, ro, "appearance.lang.ro");
      await page.getByRole("button", { name: ro("nav.files"), exact: true }).click();
      await page.getByRole("heading", { name: ro("files.root") }).waitFor();
      await page.getByRole("button", { name: ro("files.saveFile", { name: "big.bin" }) }).waitFor();
      await assertNoForeign(page, foreignPhrases(T.en, T.ro), "the file space in Romanian");
      await assertControlsNamed(page, "the file space in Romanian");
      assert.match(await row(page, "big.bin").innerText(), /48,0 MB/);
      await shot(page, "live-files-light-ro");
      await switchLanguage(page, ro, en, "appearance.lang.en");

      assert.deepEqual(outside(), [], "no request left the program's address");
    }),
  );
});
