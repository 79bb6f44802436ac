// Reading an archived HTML message in Chromium against the real program: the
// interface served by vellumark-devserve with its Content-Security-Policy, the
// message read through the real local API from a real vellumark-server, shown
// in the message frame the interface builds (sandboxedDocument of
// src/lib/archive.ts, in a frame with every sandbox restriction on). A
// loopback listener stands in for the remote host the message's images, style
// sheets, fonts and frames point at: it must receive nothing, while the image
// the message carries itself (cid:) is shown.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { describe, test } from "node:test";
import { buildSync } from "esbuild";
import { frontendDir, launchBrowser } from "../harness.mjs";
import { skipReason, withScope } from "./program.mjs";

const skip = skipReason() ?? (process.env.VL_SEED_BIN ? undefined : "VL_SEED_BIN names no program (ctest passes the build's)");
const SLOW = 180_000;

/** The interface's own module that builds the message frame's document, bundled from its source. */
async function archiveModule() {
  const out = buildSync({
    entryPoints: [join(frontendDir, "src/lib/archive.ts")],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  const code = out.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);
}

/** A loopback HTTP listener that records every request it gets. */
async function remoteHost() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "image/gif" });
    res.end(Buffer.from("R0lGODlhAQABAAAAACw=", "base64"));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}`, hits, stop: () => new Promise((ok) => server.close(() => ok())) };
}

// A 2x2 red PNG, carried by the message as its inline image.
const RED_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAe/gH/xYlE1gAAAABJRU5ErkJggg==";

function trackingMessage(remote) {
  const html = [
    `<html><head><link rel="stylesheet" href="${remote}/style.css">`,
    `<meta http-equiv="refresh" content="1;url=${remote}/refresh">`,
    `<style>@font-face{font-family:x;src:url(${remote}/font.woff)} body{font-family:x;background:url(${remote}/background.png)}</style></head>`,
    `<body><p>Quarterly figures</p><img id="pixel" src="${remote}/pixel.gif" width="1" height="1">`,
    `<img srcset="${remote}/srcset.png 2x"><video poster="${remote}/poster.png"></video>`,
    `<iframe src="${remote}/frame"></iframe><object data="${remote}/object"></object>`,
    `<img id="inline" src="cid:chart@example.com" width="20" height="20"></body></html>`,
  ].join("\r\n");
  return [
    "From: Ana Pop <ana@example.com>",
    "Subject: Figures",
    "MIME-Version: 1.0",
    'Content-Type: multipart/related; boundary="rel"',
    "",
    "--rel",
    "Content-Type: text/html; charset=utf-8",
    "",
    html,
    "--rel",
    "Content-Type: image/png",
    "Content-ID: <chart@example.com>",
    "Content-Transfer-Encoding: base64",
    "",
    RED_PNG,
    "--rel--",
    "",
  ].join("\r\n");
}

function seed(device, file) {
  return new Promise((resolve, reject) =>
    execFile(
      process.env.VL_SEED_BIN,
      [file],
      { env: { ...process.env, VL_SERVER: device.serverUrl, VL_KEYCHAIN: device.keychain }, timeout: SLOW },
      (err, stdout, stderr) => (err ? reject(new Error(`seed: ${err.message}\n${stderr}`)) : resolve(stdout.trim())),
    ),
  );
}

async function until(what, fn, ms = SLOW) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await fn();
    } catch (err) {
      if (Date.now() > end) throw new Error(`${what}: ${err.message}`);
      await new Promise((ok) => setTimeout(ok, 250));
    }
  }
}

describe("reading mail against the real program", { skip }, () => {
  test("an HTML message loads nothing remote; its own inline image is shown", { timeout: 900_000 }, () =>
    withScope(async (scope) => {
      const remote = await remoteHost();
      scope.defer(() => remote.stop());
      const server = await scope.server();
      const device = scope.device("reader", server.url);
      await device.start();
      await device.post("/onboard", { Email: `reader.${process.pid}.${Date.now()}@example.com`, Password: "reading pw 1" });

      const file = join(device.dir, "message.eml");
      writeFileSync(file, trackingMessage(remote.url));
      const id = await seed(device, file);
      // The program hears of the message from the server's event stream.
      await until("the message arrives", () => device.post("/message", { Uuid: id }));
      const body = await device.post("/messageBody", { Uuid: id });
      assert.match(body.html, /<img id="inline" src="data:image\/png;base64,/);

      const { page, context, close } = await launchBrowser();
      scope.defer(close);
      // The listener is reachable from this browser: a page without the interface's
      // policy loads from it.
      await page.setContent(`<img src="${remote.url}/control.gif">`);
      await until("the control request", async () => assert.deepEqual(remote.hits, ["/control.gif"]), 30_000);
      remote.hits.length = 0;

      const start = await page.goto(device.url);
      assert.match(start.headers()["content-security-policy"] ?? "", /default-src 'self'/);
      const { sandboxedDocument } = await archiveModule();
      await page.evaluate(
        ([doc, sandbox]) =>
          new Promise((ok) => {
            const frame = document.createElement("iframe");
            frame.setAttribute("sandbox", sandbox);
            frame.setAttribute("referrerpolicy", "no-referrer");
            frame.id = "message";
            frame.addEventListener("load", () => ok());
            frame.srcdoc = doc;
            document.body.append(frame);
          }),
        [sandboxedDocument(body.html), ""],
      );
      const frame = page.frames().find((f) => f !== page.mainFrame() && f.parentFrame() === page.mainFrame());
      assert.ok(frame, "the message frame");
      // The inline image decodes inside the frame.
      await until("the inline image", async () => {
        const width = await frame.$eval("#inline", (img) => img.naturalWidth);
        assert.equal(width, 2);
      }, 30_000);
      assert.equal(await frame.$eval("#pixel", (img) => img.naturalWidth), 0, "the remote pixel is not loaded");
      // Give the refresh (1 s) and any late load time to reach the listener.
      await new Promise((ok) => setTimeout(ok, 3000));
      assert.deepEqual(remote.hits, [], "nothing reached the remote host");
      void context;
    }),
  );
});
