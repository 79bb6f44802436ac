// The project's own programs for browser tests against the real local API:
// vellumark-server and vellumark-devserve on loopback ports the system picks,
// each with temporary folders and a secret-store service name of its own, and
// a loopback relay in front of the server that can refuse connections (a
// device that starts while the server is out of reach).
//
// The binaries come from VL_SERVER_BIN and VL_DEVSERVE_BIN (tests.cmake passes
// the build's); the secret store is the private gnome-keyring session of
// scripts/with-services. Every process started here is ended by `stop()`, and
// killed when the test process exits whatever happened.
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** Why these tests cannot run here, or undefined when they can. */
export function skipReason() {
  if (!process.env.VL_SERVER_BIN || !process.env.VL_DEVSERVE_BIN)
    return "VL_SERVER_BIN and VL_DEVSERVE_BIN name no programs (ctest passes the build's)";
  if (!process.env.DBUS_SESSION_BUS_ADDRESS || !process.env.VL_TEST_SECRET_SERVICE)
    return "no private Secret Service (run under scripts/with-services)";
  return undefined;
}

const running = new Set();
const folders = new Set();
const killAll = () => {
  for (const p of running) p.child.kill("SIGKILL");
  for (const dir of folders) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // A program killed just now may still hold it; the system's temporary folder is cleaned later.
    }
  }
};

/** A new temporary folder, removed by `removeFolder` or at the latest when the test process ends. */
function tempFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  folders.add(dir);
  return dir;
}

function removeFolder(dir) {
  rmSync(dir, { recursive: true, force: true });
  folders.delete(dir);
}
process.on("exit", killAll);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(sig, () => {
    killAll();
    process.exit(1);
  });
}

const LOG_LIMIT = 256 * 1024;
// Opening (and creating) the state database and the server's store can take
// seconds on a loaded machine; a start that takes this long is broken.
const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 30_000;

/** One started program with its merged output. */
class Proc {
  constructor(name, bin, args, env) {
    this.name = name;
    this.output = "";
    this.exitCode = undefined;
    this.child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    running.add(this);
    const keep = (chunk) => {
      this.output += chunk.toString("utf8");
      if (this.output.length > LOG_LIMIT) this.output = this.output.slice(-LOG_LIMIT);
      this.onOutput?.();
    };
    this.child.stdout.on("data", keep);
    this.child.stderr.on("data", keep);
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => {
        this.exitCode = code ?? signal;
        running.delete(this);
        this.onOutput?.();
        resolve();
      });
      this.child.on("error", (err) => {
        this.output += `\n${name}: ${err.message}\n`;
        this.exitCode = err.code ?? "error";
        running.delete(this);
        this.onOutput?.();
        resolve();
      });
    });
  }

  /** Waits for a line of output matching `re`; fails when the program ends first or after `ms`. */
  waitForOutput(re, ms = START_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.onOutput = undefined;
        reject(new Error(`${this.name}: no output matching ${re} within ${ms} ms:\n${this.output}`));
      }, ms);
      this.onOutput = () => {
        const m = re.exec(this.output);
        if (m) {
          clearTimeout(timer);
          this.onOutput = undefined;
          resolve(m);
        } else if (this.exitCode !== undefined) {
          clearTimeout(timer);
          this.onOutput = undefined;
          reject(new Error(`${this.name} ended (${this.exitCode}) at start:\n${this.output}`));
        }
      };
      this.onOutput();
    });
  }

  /** Ends the program: SIGTERM, then SIGKILL when it has not ended in time. */
  async stop() {
    if (this.exitCode !== undefined) return;
    this.child.kill("SIGTERM");
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(true), STOP_TIMEOUT_MS)));
    if (await Promise.race([this.exited.then(() => false), late])) {
      this.output += `\n${this.name}: did not stop on SIGTERM, killed\n`;
      this.child.kill("SIGKILL");
      await this.exited;
    }
    clearTimeout(timer);
  }
}

/** vellumark-server with a temporary data folder. */
export async function startServer() {
  const data = tempFolder("vl-e2e-server-");
  const proc = new Proc("vellumark-server", process.env.VL_SERVER_BIN, ["--listen", "127.0.0.1:0", "--data", data], {});
  try {
    const [, url] = await proc.waitForOutput(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
    return {
      url,
      log: () => proc.output,
      stop: async () => {
        await proc.stop();
        removeFolder(data);
      },
    };
  } catch (err) {
    await proc.stop();
    removeFolder(data);
    throw err;
  }
}

/**
 * The test authorization server (VL_AUTHSERVER_BIN) on 127.0.0.1:`port`, the stand-in
 * for a mail provider's sign-in; `control(name)` posts to its /test/<name> controls
 * ("expire", "revoke-all") and `requests()` answers its token endpoint's request
 * counts by grant type.
 */
export async function startAuthServer(port) {
  const proc = new Proc("vellumark-test-authserver", process.env.VL_AUTHSERVER_BIN, ["--port", String(port)], {});
  try {
    const [, url] = await proc.waitForOutput(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
    const post = async (name) => {
      const res = await fetch(`${url}/test/${name}`, { method: "POST" });
      const text = await res.text();
      if (!res.ok) throw new Error(`authorization server /test/${name}: HTTP ${res.status}: ${text}`);
      return text;
    };
    return {
      url,
      control: (name) => post(name),
      requests: async () => JSON.parse(await post("requests")),
      log: () => proc.output,
      stop: () => proc.stop(),
    };
  } catch (err) {
    await proc.stop();
    throw err;
  }
}

/**
 * A loopback relay to `target` (http://host:port). While offline it closes
 * every new connection at once and cuts the open ones, as an unreachable
 * server looks to the client.
 */
export async function startRelay(target) {
  const { hostname, port } = new URL(target);
  const sockets = new Set();
  let offline = false;
  const server = createServer((client) => {
    if (offline) {
      client.destroy();
      return;
    }
    const peer = connect(Number(port), hostname);
    sockets.add(client).add(peer);
    const drop = () => {
      client.destroy();
      peer.destroy();
      sockets.delete(client);
      sockets.delete(peer);
    };
    client.on("error", drop).on("close", drop);
    peer.on("error", drop).on("close", drop);
    client.pipe(peer);
    peer.pipe(client);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    setOffline(value) {
      offline = value;
      if (offline) for (const s of sockets) s.destroy();
    },
    stop: () =>
      new Promise((ok) => {
        for (const s of sockets) s.destroy();
        server.close(() => ok());
      }),
  };
}

/**
 * One installation of the program: a state folder and a secret-store service
 * name that outlive restarts of its vellumark-devserve.
 */
export class Device {
  /** `env`: more environment variables for its devserve. */
  constructor(name, serverUrl, env = {}) {
    this.name = name;
    this.serverUrl = serverUrl;
    this.env = env;
    this.dir = tempFolder(`vl-e2e-${name}-`);
    this.keychain = `vl-e2e-${name}-${Math.random().toString(36).slice(2, 10)}`;
    // The user's home folder with a Downloads folder, and a stand-in for the desktop's
    // opener that lists what the program asked it to open in `openedLog`.
    this.home = join(this.dir, "home");
    mkdirSync(join(this.home, "Downloads"), { recursive: true });
    this.openedLog = join(this.dir, "opened.log");
    this.bin = join(this.dir, "bin");
    mkdirSync(this.bin);
    writeFileSync(join(this.bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedLog}'\n`, {
      mode: 0o755,
    });
    this.url = undefined;
    this.proc = undefined;
    this.pastOutput = "";
  }

  /** Starts a devserve on this installation; `url` is its address (with a trailing "/"). */
  async start() {
    if (this.proc && this.proc.exitCode === undefined) throw new Error(`${this.name}: already running`);
    this.proc = new Proc(`devserve ${this.name}`, process.env.VL_DEVSERVE_BIN, ["--listen", "127.0.0.1:0"], {
      VL_SERVER: this.serverUrl,
      VL_STATE: join(this.dir, "state.db"),
      VL_KEYCHAIN: this.keychain,
      VL_LOG_REQUESTS: "1",
      HOME: this.home,
      PATH: `${this.bin}:${process.env.PATH}`,
      // The public services behind /detectLocale lie beyond this machine: send them to
      // a closed loopback port.
      http_proxy: "http://127.0.0.1:9",
      https_proxy: "http://127.0.0.1:9",
      no_proxy: "127.0.0.1,localhost",
      ...this.env,
    });
    const [, url] = await this.proc.waitForOutput(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
    this.url = url;
    return url;
  }

  async stop() {
    if (!this.proc) return;
    await this.proc.stop();
    this.pastOutput += this.proc.output;
    this.proc = undefined;
  }

  /** A new process on the same state and secrets, as after quitting and starting the program. */
  async restart() {
    await this.stop();
    return this.start();
  }

  /** POSTs a JSON body to the local API; answers the reply, throws the error text of a failure. */
  async post(path, body = {}) {
    const res = await fetch(new URL(path.replace(/^\//, ""), this.url), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : undefined;
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}: ${value?.error ?? text}`);
    return value;
  }

  log() {
    return this.pastOutput + (this.proc?.output ?? "");
  }

  /** Stops the program and removes its folder and its secret-store items. */
  async dispose() {
    await this.stop();
    removeFolder(this.dir);
    await new Promise((resolve) =>
      execFile("secret-tool", ["clear", "service", this.keychain], { timeout: 15_000 }, () => resolve()),
    );
  }
}

/**
 * Things to end when a test is over, in reverse order of creation, and the
 * output to show when it failed.
 */
export class Scope {
  constructor() {
    this.cleanups = [];
    this.logs = [];
  }

  defer(fn) {
    this.cleanups.push(fn);
  }

  /** Shows `source()` (a program's output) when the test fails. */
  logOnFailure(name, source) {
    this.logs.push({ name, source });
  }

  async server() {
    const s = await startServer();
    this.defer(() => s.stop());
    this.logOnFailure("vellumark-server", s.log);
    return s;
  }

  async authServer(port) {
    const a = await startAuthServer(port);
    this.defer(() => a.stop());
    this.logOnFailure("vellumark-test-authserver", a.log);
    return a;
  }

  async relay(target) {
    const r = await startRelay(target);
    this.defer(() => r.stop());
    return r;
  }

  device(name, serverUrl, env = {}) {
    const d = new Device(name, serverUrl, env);
    this.defer(() => d.dispose());
    this.logOnFailure(`devserve ${name}`, () => d.log());
    return d;
  }

  dumpLogs() {
    for (const { name, source } of this.logs) {
      const text = source().split("\n").slice(-150).join("\n");
      console.error(`----- ${name} (last lines) -----\n${text}`);
    }
  }

  async close() {
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (err) {
        console.error(`cleanup: ${err?.stack ?? err}`);
      }
    }
    this.cleanups = [];
  }
}

/**
 * Runs `fn(scope)` and ends everything it started, showing the programs'
 * output on failure (always with VL_E2E_LOGS=1).
 */
export async function withScope(fn) {
  const scope = new Scope();
  try {
    await fn(scope);
    if (process.env.VL_E2E_LOGS === "1") scope.dumpLogs();
  } catch (err) {
    scope.dumpLogs();
    throw err;
  } finally {
    await scope.close();
  }
}
