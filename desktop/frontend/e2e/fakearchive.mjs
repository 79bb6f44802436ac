// A scripted local API holding a small unlocked archive in memory: accounts,
// mail folders, messages with bodies, the recycle bin and the file space.
// Every change moves `rev` on, as applied log records do in the program.
import { createHash } from "node:crypto";
import { httpReply, statusReply } from "./harness.mjs";

const DAY = 86400;

export function fakeArchive({ messagesInInbox = 250, withAccount = true } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const s = {
    rev: 1,
    sync: { active: false, folder: "", archived: 0, total: 0 },
    quota: { storedBytes: 3 * 1024 ** 3, quotaBytes: 20 * 1024 ** 3 },
    accounts: [],
    folders: [],
    messages: new Map(),
    bodies: new Map(),
    fileFolders: [],
    files: new Map(),
    failSearch: false,
    calls: [],
    devices: [
      { deviceId: "thisDevice000001", name: "this device", addedSeq: 0, thisDevice: true },
      { deviceId: "lostLaptop000002", name: "", addedSeq: 7, thisDevice: false },
      // Linked on 5 Mar 2024 (seconds, as the program answers).
      { deviceId: "newPhone00000003", name: "", addedSeq: 9, linkedAt: Date.UTC(2024, 2, 5, 12) / 1000, thisDevice: false },
    ],
    password: "old password",
  };
  const bump = () => s.rev++;

  const addAccount = (email, name) => {
    const uuid = "acc-" + (s.accounts.length + 1);
    s.accounts.push({
      uuid,
      email,
      displayName: name || email,
      provider: "Example Mail",
      host: "imap.example.org",
      port: 993,
      requiresAppPassword: false,
      connected: true,
    });
    for (const name of ["Work", "Spam", "INBOX ", "Receipts", "Sent", "Inbox", "archive"]) {
      s.folders.push({ uuid: `${uuid}:${name}`, accountId: uuid, parentUuid: "", name });
    }
    return uuid;
  };

  const addMessage = (m) => {
    const rec = {
      uuid: m.uuid,
      accountUuid: m.accountUuid ?? "acc-1",
      folderUuid: m.folderUuid ?? "acc-1:Inbox",
      subject: m.subject ?? "",
      sender: m.sender ?? "Ann Lee <ann.lee@example.org>",
      snippet: m.snippet ?? "",
      sentAt: m.sentAt ?? now,
      size: m.size ?? 2048,
      hasAttachment: !!m.attachments?.length,
      deleted: false,
      folderPath: "",
    };
    s.messages.set(rec.uuid, rec);
    s.bodies.set(rec.uuid, { text: m.text ?? "", html: m.html ?? "", date: rec.sentAt, attachments: m.attachments ?? [], to: m.to ?? [], cc: m.cc ?? [] });
  };

  if (withAccount) {
    addAccount("ann@example.org", "Ann Lee");
    addMessage({
      uuid: "m-plain",
      subject: "Quarterly report",
      sender: "Bob Stone <bob.stone@example.org>",
      snippet: "Numbers attached",
      text: "Hello Ann,\n\nthe numbers are attached.\n\nBob",
      to: ["Ann Lee <ann@example.org>", "Zoë Ångström <zoe@example.se>", "<c@example.org>", "Dan <d@example.org>", "Eve <e@example.org>"],
      cc: ['"Doe, John" <jd@example.com>'],
      sentAt: now - 60,
      attachments: [{ index: 0, filename: "report.pdf", mime: "application/pdf", size: 12345 }],
    });
    addMessage({
      uuid: "m-html",
      subject: "Newsletter",
      sender: "news@shop.example.com",
      snippet: "Spring sale",
      text: "Spring sale",
      html: '<h1 id="h">Spring sale</h1><img src="http://203.0.113.9/pixel.gif"><script>document.title="ran"</script><form action="http://203.0.113.9/"><input name="q"></form>',
      sentAt: now - 120,
    });
    addMessage({ uuid: "m-ro", subject: "Factură fiscală", sender: "Contabil <office@firma.example.ro>", snippet: "Plata în termen", text: "Plata în termen.", sentAt: now - 180 });
    for (let i = 0; i < messagesInInbox - 3; i++) {
      addMessage({ uuid: `m-${String(i).padStart(4, "0")}`, subject: `Message ${i}`, sender: `sender${i}@example.net`, snippet: `Snippet ${i}`, text: `Body ${i}`, sentAt: now - 3600 - i * DAY });
    }
    addMessage({ uuid: "m-work", folderUuid: "acc-1:Work", subject: "Work item", sender: "boss@example.org", text: "Do it." });
  }

  const view = (m) => {
    const { deleted, ...rest } = m;
    return rest;
  };
  const live = () => Array.from(s.messages.values()).filter((m) => !m.deleted);
  const counts = () => {
    const c = {};
    for (const m of live()) c[m.folderUuid] = (c[m.folderUuid] ?? 0) + 1;
    return c;
  };
  const fileView = (f) => ({ ...f, folderPath: folderPath(f.folderUuid) });
  const folderPath = (id) => {
    const names = [];
    const seen = new Set();
    while (id && !seen.has(id)) {
      seen.add(id);
      const f = s.fileFolders.find((x) => x.uuid === id);
      if (!f) break;
      names.unshift(f.name);
      id = f.parentUuid;
    }
    return names.join(" / ");
  };
  const fold = (text) => text.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

  const api = (path, body) => {
    s.calls.push({ path, body });
    switch (path) {
      case "/status":
        return statusReply("unlocked", {
          rev: s.rev,
          sync: { ...s.sync, saved: live().length },
          textIndex: s.textIndex ?? { active: false, indexed: 0, total: 0 },
          ...(s.transfer ? { transfer: s.transfer } : {}),
          quota: s.quota,
          email: "ann@example.org",
        });
      case "/detectLocale":
        return { locale: "en" };
      case "/pendingDeviceRequests":
        return { requests: [] };
      case "/accounts":
        return s.accounts;
      case "/detectProvider": {
        const domain = String(body.Email).split("@").pop();
        if (domain === "gmail.com") return { known: true, name: "Gmail", requiresAppPassword: true, manualUrl: "https://support.example/app-passwords" };
        return { known: false, name: "", requiresAppPassword: false, manualUrl: "" };
      }
      case "/connectAccount":
        if (body.Password === "wrong") return httpReply(400, { error: "app: the mail server rejected these credentials", code: "imap_auth_rejected" });
        bump();
        return { uuid: addAccount(body.Email, body.DisplayName) };
      case "/updateAccountPassword":
        return { ok: true };
      case "/removeAccount": {
        const a = s.accounts.find((x) => x.uuid === body.AccountUuid);
        if (a) a.connected = false;
        bump();
        return { ok: true };
      }
      case "/deleteAccount": {
        return (async () => {
          if (body.EraseArchive) {
            const mine = Array.from(s.messages.values()).filter((m) => m.accountUuid === body.AccountUuid);
            s.sync = { active: true, folder: "", archived: 0, total: mine.length };
            for (let i = 0; i < mine.length; i += 50) {
              s.sync = { ...s.sync, archived: Math.min(mine.length, i + 50) };
              await new Promise((ok) => setTimeout(ok, 700));
            }
            for (const m of mine) s.messages.delete(m.uuid);
            s.sync = { ...s.sync, active: false };
          }
          s.accounts = s.accounts.filter((x) => x.uuid !== body.AccountUuid);
          bump();
          return { ok: true };
        })();
      }
      case "/syncAll":
        return { count: 0 };
      case "/mailFolders":
        return s.folders.filter((f) => f.accountId === body.AccountUuid);
      case "/folderCounts":
        return { counts: counts() };
      case "/messages":
        return live()
          .filter((m) => m.folderUuid === body.FolderUuid)
          .sort((a, b) => b.sentAt - a.sentAt)
          .slice(body.Offset, body.Offset + body.Limit)
          .map(view);
      case "/messageOffset":
        return {
          offset: live().filter((m) => m.folderUuid === body.FolderUuid && m.sentAt >= body.At).length,
        };
      case "/message":
        return view(s.messages.get(body.Uuid));
      case "/messageBody": {
        const b = s.bodies.get(body.Uuid);
        return b ?? httpReply(500, { error: "statedb: not found" });
      }
      case "/openMessageEml":
        return { opened: true, path: "/tmp/vlmsg-1.eml" };
      case "/saveMessageEml":
        return { saved: true, path: "/home/u/Downloads/" + body.Name };
      case "/openAttachment":
        return { opened: true, path: "/tmp/att" };
      case "/saveAttachment":
        return { saved: true, path: "/home/u/Downloads/attachment-" + body.Index };
      case "/interfaceLanguage":
        return { locale: body.Locale };
      case "/devices":
        return { devices: s.devices, thisDevice: "thisDevice000001" };
      case "/removeDevice":
        if (body.DeviceId === "thisDevice000001") return httpReply(400, { error: "this device cannot remove itself" });
        s.devices = s.devices.filter((d) => d.deviceId !== body.DeviceId);
        bump();
        return { ok: true };
      case "/changePassword":
        if (body.OldPassword !== s.password) return httpReply(403, { error: "the current password is not correct", code: "wrong_password" });
        s.password = body.Password;
        return { ok: true };
      case "/lock":
        s.locked = true;
        return { locked: true };
      case "/openSaved":
        return { opened: true };
      case "/showInFolder":
        return { shown: true };
      case "/moveMessage":
        s.messages.get(body.Uuid).folderUuid = body.FolderUuid;
        bump();
        return { ok: true };
      case "/deleteMessage": {
        const m = s.messages.get(body.Uuid);
        if (m && !m.deleted) {
          m.deleted = true;
          m.deletedAt = Math.floor(Date.now() / 1000);
          m.folderPath = m.folderUuid.split(":")[1];
          bump();
        }
        return { ok: true };
      }
      case "/restoreMessage":
        s.messages.get(body.Uuid).deleted = false;
        bump();
        return { ok: true };
      case "/purgeMessage":
        s.messages.delete(body.Uuid);
        bump();
        return { ok: true };
      case "/emptyBin": {
        if (body.Confirm !== true) return httpReply(400, { error: "bad request: Confirm must be true" });
        let messages = 0;
        let files = 0;
        for (const [id, m] of s.messages) if (m.deleted) (s.messages.delete(id), messages++);
        for (const [id, f] of s.files) if (f.deleted) (s.files.delete(id), files++);
        bump();
        return { messages, files };
      }
      case "/trash": {
        const binned = Array.from(s.messages.values()).filter((m) => m.deleted);
        return {
          messages: binned.slice(0, 200).map(view),
          files: Array.from(s.files.values()).filter((f) => f.deleted).map((f) => fileView(f)),
          messagesTotal: binned.length,
        };
      }
      case "/search": {
        if (s.failSearch) return httpReply(500, { error: "statedb: search failed" });
        const q = fold(body.Query);
        const found = live().filter((m) => fold(`${m.subject} ${m.sender} ${m.snippet}`).includes(q));
        const offset = body.Offset ?? 0;
        return { messages: found.slice(offset, offset + (body.Limit || 100)).map(view), total: found.length };
      }
      case "/fileFolders":
        return s.fileFolders;
      case "/files":
        return Array.from(s.files.values())
          .filter((f) => !f.deleted && f.folderUuid === body.FolderUuid)
          .map(fileView);
      case "/createFolder": {
        const uuid = "ff-" + (s.fileFolders.length + 1);
        s.fileFolders.push({ uuid, parentUuid: body.ParentUuid, name: body.Name });
        bump();
        return { uuid };
      }
      case "/deleteFolder":
        s.fileFolders = s.fileFolders.filter((f) => f.uuid !== body.Uuid);
        bump();
        return { ok: true };
      case "/uploadFile": {
        const bytes = Buffer.from(body.DataB64, "base64");
        const hash = createHash("sha256").update(bytes).digest("hex");
        const same = Array.from(s.files.values()).find((f) => f.hash === hash && !f.deleted);
        if (same && !body.Force) return { duplicate: fileView(same) };
        const uuid = "file-" + (s.files.size + 1);
        const f = { uuid, folderUuid: body.FolderUuid, name: body.Name, mime: body.Mime, size: bytes.length, createdAt: now, updatedAt: now, hash, deleted: false };
        s.files.set(uuid, f);
        s.quota = { ...s.quota, storedBytes: s.quota.storedBytes + bytes.length };
        bump();
        return { file: fileView(f) };
      }
      case "/moveFile": {
        const f = s.files.get(body.Uuid);
        f.folderUuid = body.FolderUuid;
        if (body.Name) f.name = body.Name;
        bump();
        return { ok: true };
      }
      case "/openFile":
        return { opened: true, path: "/tmp/vl-file-" + body.Name };
      case "/saveFile":
        return { saved: true, path: "/home/u/Downloads/" + body.Name };
      case "/deleteFile":
        s.files.get(body.Uuid).deleted = true;
        s.files.get(body.Uuid).deletedAt = Math.floor(Date.now() / 1000);
        bump();
        return { ok: true };
      case "/restoreFile":
        s.files.get(body.Uuid).deleted = false;
        bump();
        return { ok: true };
      case "/purgeFile":
        s.files.delete(body.Uuid);
        bump();
        return { ok: true };
      case "/exportMail": {
        if (s.exportFails) return httpReply(500, { error: "app: export: create file: Permission denied" });
        // An account or the whole archive is a folder of mbox files, as in the program.
        const tree = body.Format === "eml" || (!body.Uuids && !body.Query && !body.FolderUuid);
        const of = live().filter((m) => (!body.FolderUuid || m.folderUuid === body.FolderUuid) && (!body.AccountUuid || m.accountUuid === body.AccountUuid));
        const n = body.Uuids?.length ?? (body.Query ? 2 : of.length);
        const account = s.accounts.find((a) => a.uuid === body.AccountUuid)?.displayName;
        const name = body.Name ?? (body.Query ? "search" : body.Uuids ? "selection" : body.FolderUuid ? body.FolderUuid.split(":")[1] : (account ?? "archive"));
        return { saved: true, path: "/home/u/Downloads/" + name + (tree ? "" : ".mbox"), count: n };
      }
      case "/importMail":
        return s.importReply ?? httpReply(400, { error: "bad request: Path does not exist" });
      case "/restoreToIMAP":
        if (s.restoreFails) return httpReply(400, { error: "bad request: TargetAccountUuid is not a connected mail account" });
        // Runs until the test calls s.finishRestore(reply): meanwhile /status shows its progress.
        return new Promise((ok) => {
          s.transfer = { active: true, kind: "restore", bytes: 0, totalBytes: 0, messages: 2, totalMessages: 4, bytesPerSecond: 0, secondsLeft: 0 };
          s.finishRestore = (reply) => {
            s.transfer = { ...s.transfer, active: false, messages: 4 };
            ok(reply);
          };
        });
      case "/favicon":
        return httpReply(404, undefined);
    }
    return undefined;
  };

  return { state: s, api, addMessage, bump };
}
