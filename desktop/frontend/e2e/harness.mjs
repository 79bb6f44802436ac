// Browser test harness: builds the interface (or takes a built one), serves it
// from a loopback server of its own with a scripted local API, or points the
// browser at a running vellumark-devserve, and drives Debian's Chromium
// through playwright-core.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, "..");

/** Where screenshots go: VL_E2E_OUT, else a folder under the system's temporary folder. */
export function outDir() {
  const dir = process.env.VL_E2E_OUT || join(tmpdir(), "vellumark-e2e");
  mkdirSync(dir, { recursive: true });
  return dir;
}

let builtDist;

/**
 * The built interface: VL_FRONTEND_DIST when set, else a fresh build into a
 * temporary folder (the project's own dist folder is left to the build).
 */
export function distDir() {
  if (process.env.VL_FRONTEND_DIST) return resolve(process.env.VL_FRONTEND_DIST);
  if (builtDist) return builtDist;
  const dir = mkdtempSync(join(tmpdir(), "vellumark-dist-"));
  execFileSync(join(frontendDir, "node_modules", ".bin", "vite"), ["build", "--outDir", dir, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: frontendDir,
    stdio: "inherit",
  });
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  builtDist = dir;
  return dir;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

function fileUnder(root, urlPath) {
  const rel = normalize(decodeURIComponent(urlPath)).replace(/^([/\\])+/, "");
  const full = resolve(root, rel);
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    return statSync(full).isFile() ? full : null;
  } catch {
    return null;
  }
}

class HttpReply {
  constructor(status, body) {
    this.status = status;
    this.body = body;
  }
}

/** A scripted reply with another status than 200 (a plain value answers 200). */
export function httpReply(status, body) {
  return new HttpReply(status, body);
}

/**
 * Serves `dist` on 127.0.0.1 the way the window does: POST requests and GET
 * /favicon go to `api(path, body)` (which answers a value for 200, an
 * httpReply, or undefined for "no route"), every other GET gets the named file
 * or index.html.
 * Records every API call in `calls`.
 */
export async function startAppServer(dist, api) {
  const calls = [];
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" || url.pathname === "/favicon") {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", async () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let body = {};
        try {
          body = text ? JSON.parse(text) : {};
        } catch {
          body = { __unparsed: text };
        }
        calls.push({ path: url.pathname, body, contentType: req.headers["content-type"] });
        let reply;
        try {
          reply = await api(url.pathname, body);
        } catch (err) {
          reply = httpReply(500, { error: String(err?.message ?? err) });
        }
        if (reply === undefined) reply = httpReply(404, { error: "no route" });
        if (!(reply instanceof HttpReply)) reply = httpReply(200, reply);
        res.writeHead(reply.status, { "Content-Type": "application/json" });
        res.end(reply.body === undefined ? "" : JSON.stringify(reply.body) + "\n");
      });
      return;
    }
    const file = fileUnder(root, url.pathname) ?? join(root, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    calls,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Starts Chromium (CHROMIUM or /usr/bin/chromium) headless with a fresh
 * profile folder, removed again by `close()`.
 */
export async function launchBrowser({ colorScheme = "light", locale = "en-US" } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "vellumark-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
    colorScheme,
    locale,
    timeout: 120_000,
  });
  context.setDefaultTimeout(30_000);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The address of a running vellumark-devserve (VL_DEVSERVE_URL, e.g.
 * http://127.0.0.1:8080/), for tests that drive the real program instead of a
 * scripted API; undefined when none is given.
 */
export function devserveUrl() {
  return process.env.VL_DEVSERVE_URL || undefined;
}

/** A complete /status reply for the given state; `extra` overrides fields. */
export function statusReply(state, extra = {}) {
  return {
    state,
    archiveId: state === "unlocked" ? "arc_test" : "",
    quota: { storedBytes: 0, quotaBytes: 0 },
    email: "",
    serverUrl: "http://127.0.0.1:1",
    dev: false,
    brand: { product: "Vellumark", name: "vellumark-archive", support: "" },
    update: "idle",
    updateVersion: "",
    updateError: "",
    version: "test",
    sync: { active: false, folder: "", archived: 0, total: 0 },
    ...extra,
  };
}

/** Saves a full-page screenshot under outDir() and returns its path. */
export async function screenshot(page, name) {
  const file = join(outDir(), name + ".png");
  await page.screenshot({ path: file });
  return file;
}
