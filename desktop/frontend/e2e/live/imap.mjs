// A small IMAP client over implicit TLS for filling the private test mailbox of
// scripts/with-services (IMAP_HOST, IMAPS_PORT, IMAP_CA): log in, empty every
// mailbox, append messages. Only what the browser tests need; every command
// waits for its tagged reply and fails on anything but OK.
import { readFileSync } from "node:fs";
import { connect } from "node:tls";

const TIMEOUT_MS = 30_000;

/** Why the mailbox cannot be filled here, or undefined when it can. */
export function imapSkipReason() {
  for (const name of ["IMAP_HOST", "IMAPS_PORT", "IMAP_CA", "IMAP_USER2", "IMAP_PASSWORD2"])
    if (!process.env[name]) return `${name} not set (run under scripts/with-services)`;
  return undefined;
}

/** An IMAP quoted string. */
function quote(s) {
  return `"${s.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buffer = "";
    this.tag = 0;
    this.waiter = undefined;
    this.failure = undefined;
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      this.buffer += chunk;
      this.waiter?.();
    });
    const fail = (err) => {
      this.failure = err ?? new Error("imap: connection closed");
      this.waiter?.();
    };
    socket.on("error", fail);
    socket.on("close", () => fail());
  }

  /** Waits for a line matching `test` and answers the lines up to and including it. */
  lines(test) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiter = undefined;
        reject(new Error(`imap: no reply within ${TIMEOUT_MS} ms:\n${this.buffer}`));
      }, TIMEOUT_MS);
      this.waiter = () => {
        const out = [];
        let at = 0;
        for (let end = this.buffer.indexOf("\r\n", at); end >= 0; end = this.buffer.indexOf("\r\n", at)) {
          const line = this.buffer.slice(at, end);
          at = end + 2;
          out.push(line);
          if (test(line)) {
            this.buffer = this.buffer.slice(at);
            clearTimeout(timer);
            this.waiter = undefined;
            resolve(out);
            return;
          }
        }
        if (this.failure) {
          clearTimeout(timer);
          this.waiter = undefined;
          reject(this.failure);
        }
      };
      this.waiter();
    });
  }

  /** Sends one command (with an optional literal) and answers its untagged lines. */
  async command(text, literal) {
    const tag = `t${++this.tag}`;
    if (literal === undefined) {
      this.socket.write(`${tag} ${text}\r\n`);
    } else {
      const bytes = Buffer.from(literal, "utf8");
      this.socket.write(`${tag} ${text} {${bytes.length}}\r\n`);
      await this.lines((l) => l.startsWith("+") || l.startsWith(`${tag} `));
      this.socket.write(Buffer.concat([bytes, Buffer.from("\r\n")]));
    }
    const lines = await this.lines((l) => l.startsWith(`${tag} `));
    const done = lines.pop();
    if (!done.startsWith(`${tag} OK`)) throw new Error(`imap: ${text.split(" ")[0]}: ${done}`);
    return lines;
  }

  /** Every mailbox's name (the separator is "/"). */
  async mailboxes() {
    const names = [];
    for (const line of await this.command('LIST "" "*"')) {
      const m = /^\* LIST \(([^)]*)\) \S+ (?:"((?:[^"\\]|\\.)*)"|(\S+))$/.exec(line);
      if (!m || /\\Noselect|\\NonExistent/i.test(m[1])) continue;
      names.push(m[2] !== undefined ? m[2].replace(/\\(.)/g, "$1") : m[3]);
    }
    return names;
  }

  /** Removes every message of every mailbox. */
  async empty() {
    for (const name of await this.mailboxes()) {
      const selected = await this.command(`SELECT ${quote(name)}`);
      const exists = selected.map((l) => /^\* (\d+) EXISTS$/.exec(l)).find(Boolean);
      if (exists && Number(exists[1]) > 0) {
        await this.command("STORE 1:* +FLAGS.SILENT (\\Deleted)");
        await this.command("EXPUNGE");
      }
      await this.command("CLOSE");
    }
  }

  /** Appends one message (CRLF line ends) to `mailbox`. */
  append(mailbox, raw) {
    return this.command(`APPEND ${quote(mailbox)} (\\Seen)`, raw);
  }

  async logout() {
    try {
      await this.command("LOGOUT");
    } finally {
      this.socket.destroy();
    }
  }
}

/** A logged-in session as `user` on the test server. */
export async function imapLogin(user, password) {
  const socket = connect({
    host: process.env.IMAP_HOST,
    port: Number(process.env.IMAPS_PORT),
    ca: readFileSync(process.env.IMAP_CA),
  });
  const session = new Session(socket);
  await session.lines((l) => l.startsWith("* OK"));
  await session.command(`LOGIN ${quote(user)} ${quote(password)}`);
  return session;
}

/** A message in wire form from header fields and a body (lines joined with CRLF). */
export function rawMessage(headers, body) {
  const head = Object.entries(headers).map(([k, v]) => `${k}: ${v}`);
  return [...head, "", ...body.split("\n")].join("\r\n");
}
