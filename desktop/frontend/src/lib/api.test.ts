import { describe, expect, it } from "vitest";
import { ApiClient, ApiError, errorCode, errorText, faviconUrl, parseApiError, ruleWire, selectionFields, toMillis, type FetchFn } from "./api";

interface Call {
  url: string;
  init: RequestInit;
}

/** A client whose fetch answers from `replies` by path and records every call. */
function client(replies: Record<string, { status?: number; body: string }>) {
  const calls: Call[] = [];
  const fetchFn: FetchFn = async (url, init) => {
    calls.push({ url, init });
    const r = replies[url] ?? { status: 404, body: "404 page not found\n" };
    return new Response(r.body, { status: r.status ?? 200 });
  };
  return { api: new ApiClient("", fetchFn), calls };
}

describe("request", () => {
  it("posts a JSON text body to the same origin, {} by default", async () => {
    const { api, calls } = client({ "/status": { body: '{"state":"locked"}\n' }, "/unlock": { body: '{"ok":true}' } });
    await api.call("/status", {});
    await api.call("/unlock", { Email: "a@b.c", Password: "pw" });
    expect(calls.map((c) => c.url)).toEqual(["/status", "/unlock"]);
    for (const c of calls) {
      expect(c.init.method).toBe("POST");
      expect((c.init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
      expect(typeof c.init.body).toBe("string");
    }
    expect(calls[0].init.body).toBe("{}");
    expect(JSON.parse(calls[1].init.body as string)).toEqual({ Email: "a@b.c", Password: "pw" });
  });

  it("confirms the destructive routes explicitly", async () => {
    const { api, calls } = client({
      "/reset": { body: '{"ok":true}' },
      "/purgeRun": { body: '{"moved":0,"skipped":0,"freedBytes":0}' },
    });
    await api.call("/reset", { Confirm: true });
    await api.call("/purgeRun", { OlderThanDays: 30, Confirm: true });
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ Confirm: true });
    expect(JSON.parse(calls[1].init.body as string)).toEqual({ OlderThanDays: 30, Confirm: true });
  });

  it("resolves an empty reply to no value", async () => {
    const { api } = client({ "/reset": { body: "" } });
    await expect(api.call("/reset", { Confirm: true })).resolves.toBeUndefined();
  });

  it.each([
    ["non-JSON body", 500, "internal\n", "/unlock: HTTP 500", undefined],
    ["JSON without error", 502, '{"x":1}', "/unlock: HTTP 502", undefined],
    ["error text", 500, '{"error":"boot: login: wrong password"}', "boot: login: wrong password", undefined],
    ["error and code", 400, '{"error":"x","code":"imap_auth_rejected"}', "x", "imap_auth_rejected"],
    ["locked", 401, '{"error":"archive is locked"}\n', "archive is locked", undefined],
  ])("throws for a failed reply: %s", async (_name, status, body, message, code) => {
    const { api } = client({ "/unlock": { status, body } });
    const err = await api.call("/unlock", { Email: "a@b.c", Password: "pw" }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe(message);
    expect((err as ApiError).code).toBe(code);
    expect((err as ApiError).status).toBe(status);
    expect(errorCode(err)).toBe(code);
    // The streamed upload, which is not JSON, reads its failures the same way.
    expect(parseApiError("/unlock", status, body)).toEqual(err);
  });

  it("reads a failed streamed upload's error and code", async () => {
    const fetchFn: FetchFn = async () => new Response('{"error":"filespace: quota exceeded","code":"quota"}', { status: 507 });
    const err = await new ApiClient("", fetchFn).uploadFileStream("", "a.bin", "", new Uint8Array(1), false).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ message: "filespace: quota exceeded", code: "quota", status: 507 });
    expect(errorCode(new Error("x"))).toBeUndefined();
  });
});

describe("time conversion", () => {
  it.each([
    [1700000000, 1700000000000],
    [0, 0],
    [-5, -5],
    [1700000000000, 1700000000000],
    [999999999999, 999999999999000],
  ])("%d becomes %d", (input, out) => {
    expect(toMillis(input)).toBe(out);
  });

  it("converts message, file and body times and defaults lists", async () => {
    const { api } = client({
      "/messages": { body: '[{"uuid":"m","sentAt":1700000000}]' },
      "/search": { body: "null" },
      "/trash": { body: '{"messages":null,"files":[{"uuid":"f","createdAt":1600000000,"updatedAt":0}]}' },
      "/messageBody": { body: '{"text":"hi","html":"","date":1700000001,"attachments":null}' },
      "/folderCounts": { body: '{"counts":{"INBOX":3},"byAccount":{"a":{"INBOX":1},"b":null}}' },
      "/pendingDeviceRequests": { body: '{"requests":null}' },
      "/uploadFile": { body: '{"duplicate":{"uuid":"d","createdAt":1,"updatedAt":2},"file":null}' },
    });
    expect((await api.call("/messages", { FolderUuid: "f", Limit: 200, Offset: 0 }))[0].sentAt).toBe(1700000000000);
    expect(await api.call("/search", { Query: "q", Offset: 0, Limit: 100 })).toEqual({ messages: [], total: 0, capped: false });
    const bin = await api.call("/trash", {});
    expect(bin.messages).toEqual([]);
    expect(bin.messagesTotal).toBe(0);
    expect(bin.files[0]).toMatchObject({ createdAt: 1600000000000, updatedAt: 0 });
    const body = await api.call("/messageBody", { Uuid: "m" });
    expect(body.date).toBe(1700000001000);
    expect(body.attachments).toEqual([]);
    expect(await api.call("/folderCounts", {})).toEqual({ counts: { INBOX: 3 }, byAccount: { a: { INBOX: 1 }, b: {} } });
    expect(await api.call("/pendingDeviceRequests", {})).toEqual({ requests: [] });
    const up = await api.call("/uploadFile", { FolderUuid: "", Name: "a.txt", Mime: "text/plain", DataB64: "aGk=", Force: false });
    expect(up.file).toBeUndefined();
    expect(up.duplicate).toMatchObject({ createdAt: 1000, updatedAt: 2000 });
  });

  it("converts the bin's deletion times and deadlines, unknown ones staying 0", async () => {
    const { api } = client({
      "/trash": {
        body:
          '{"messages":[{"uuid":"m","sentAt":1,"deletedAt":1700000000,"eraseAt":1702592000},{"uuid":"n","sentAt":1}],' +
          '"files":[{"uuid":"f","createdAt":1,"updatedAt":1,"deletedAt":1700000002}]}',
      },
    });
    const bin = await api.call("/trash", {});
    expect(bin.messages[0]).toMatchObject({ deletedAt: 1700000000000, eraseAt: 1702592000000 });
    expect(bin.messages[1]).toMatchObject({ deletedAt: 0, eraseAt: 0 });
    expect(bin.files[0]).toMatchObject({ deletedAt: 1700000002000 });
  });

  it("converts when devices were linked, unknown ones staying 0", async () => {
    const { api } = client({
      "/devices": {
        body: '{"devices":[{"deviceId":"a","addedSeq":0,"linkedAt":0},{"deviceId":"b","addedSeq":4,"linkedAt":1700000000},{"deviceId":"c","addedSeq":5}],"thisDevice":"a"}',
      },
    });
    const got = await api.call("/devices", {});
    expect(got.devices.map((d) => d.linkedAt)).toEqual([0, 1700000000000, 0]);
    expect(got.thisDevice).toBe("a");
  });
});

describe("replies tidied by the client", () => {
  // What the program may send for a route that has nothing to list, or an older
  // program's reply without a field, and what a caller gets.
  it.each([
    ["/accounts", "null", []],
    ["/mailFolders", "null", []],
    ["/fileFolders", "null", []],
    ["/files", "null", []],
    ["/retentionAudit", "null", []],
    ["/joinStatus", "", { status: "none" }],
    ["/recoveryPdf", '{"path":"/d/sheet.pdf"}', { path: "/d/sheet.pdf", opened: true }],
    ["/recoveryPdf", '{"path":"/d/sheet.pdf","opened":false}', { path: "/d/sheet.pdf", opened: false }],
    ["/message", '{"uuid":"m","sentAt":1700000000}', { uuid: "m", sentAt: 1700000000000 }],
    ["/lockSettings", '{"askAtStart":true}', { askAtStart: true }],
  ] as const)("%s answering %s", async (path, body, want) => {
    const { api } = client({ [path]: { body } });
    expect(await api.call(path, {} as never)).toEqual(want);
  });
});

describe("recovery words", () => {
  const phrase = "Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima";

  it("checks two words against the phrase of the last onboard call", async () => {
    const { api, calls } = client({ "/onboard": { body: JSON.stringify({ recoveryPhrase: phrase }) } });
    expect(api.confirmRecoveryWords(["alpha", "bravo"], [0, 1])).toBe(false);
    await api.onboard("a@b.c", "password");
    const n = calls.length;
    expect(api.confirmRecoveryWords(["  ALPHA ", "Lima"], [0, 11])).toBe(true);
    expect(api.confirmRecoveryWords(["alpha", "kilo"], [0, 11])).toBe(false);
    expect(api.confirmRecoveryWords(["bravo", "alpha"], [0, 1])).toBe(false);
    expect(api.confirmRecoveryWords(["alpha", ""], [0, 12])).toBe(false);
    expect(calls.length).toBe(n);
  });
});

describe("client operations", () => {
  it("keeps a search total no smaller than the rows up to the page", async () => {
    const { api } = client({ "/search": { body: '{"messages":[{"uuid":"m","sentAt":0}],"total":0}' } });
    expect((await api.call("/search", { Query: "q", Offset: 300, Limit: 100 })).total).toBe(301);
  });

  const page = (n: number) => JSON.stringify(Array.from({ length: n }, (_, i) => ({ uuid: `m${i}`, sentAt: 1 })));
  it.each([
    // A capped count is a lower bound: a full page past it lets the list go one row further.
    ["capped, full page at the cap", `{"messages":${page(2)},"total":10000,"totalCapped":true}`, 9998, 2, 10001, true],
    ["capped, short page", `{"messages":${page(1)},"total":10000,"totalCapped":true}`, 10000, 2, 10001, true],
    ["capped, first page", `{"messages":${page(2)},"total":10000,"totalCapped":true}`, 0, 2, 10000, true],
    ["exact", `{"messages":${page(2)},"total":7}`, 0, 2, 7, false],
  ])("search totals: %s", async (_name, body, offset, limit, total, capped) => {
    const { api } = client({ "/search": { body } });
    const r = await api.call("/search", { Query: "q", Offset: offset, Limit: limit });
    expect({ total: r.total, capped: r.capped }).toEqual({ total, capped });
  });

  it("reads a conversation with its times", async () => {
    const { api } = client({ "/conversation": { body: '{"messages":[{"uuid":"a","sentAt":1700000000}]}' } });
    expect((await api.call("/conversation", { Uuid: "a" })).messages[0].sentAt).toBe(1700000000000);
    const none = client({ "/conversation": { body: '{"messages":null}' } });
    expect((await none.api.call("/conversation", { Uuid: "a" })).messages).toEqual([]);
  });

  it("sends the import and export fields it is given", async () => {
    const { api, calls } = client({
      "/importMail": { body: '{"accountUuid":"a1","messages":2,"imported":1,"duplicates":1,"unreadable":0,"reasons":null,"resumedAt":0,"bytes":9,"folders":null}' },
      "/exportMail": { body: '{"saved":true,"path":"/home/u/Downloads/x.mbox","count":3}' },
      "/restoreToIMAP": { body: '{"messages":2,"appended":1,"present":1,"failed":0,"reasons":null,"mailboxes":null}' },
    });
    const r = await api.call("/importMail", { Path: "/m/old.mbox" });
    expect(r.reasons).toEqual([]);
    expect(r.folders).toEqual([]);
    await api.call("/importMail", { Path: "/m/old.mbox", AccountUuid: "acc" });
    expect(await api.call("/exportMail", { FolderUuid: "INBOX" })).toEqual({ saved: true, path: "/home/u/Downloads/x.mbox", count: 3 });
    // Only the selection's fields that are set go out.
    await api.call("/exportMail", { ...selectionFields({ uuids: [], query: "budget" }), Format: "eml" });
    const rep = await api.call("/restoreToIMAP", { ...selectionFields({ folderUuid: "Work", accountUuid: "acc" }), TargetAccountUuid: "t1" });
    expect(rep.reasons).toEqual([]);
    expect(rep.mailboxes).toEqual([]);
    expect(calls.map((c) => JSON.parse(c.init.body as string))).toEqual([
      { Path: "/m/old.mbox" },
      { Path: "/m/old.mbox", AccountUuid: "acc" },
      { FolderUuid: "INBOX" },
      { Query: "budget", Format: "eml" },
      { FolderUuid: "Work", AccountUuid: "acc", TargetAccountUuid: "t1" },
    ]);
  });

  it("answers pending for unlock and password reset", async () => {
    const { api } = client({
      "/unlock": { body: '{"ok":true,"pending":true}' },
      "/resetPassword": { body: '{"ok":true,"pending":false}' },
    });
    expect((await api.call("/unlock", { Email: "a@b.c", Password: "pw" })).pending).toBe(true);
    expect((await api.call("/resetPassword", { Password: "pw" })).pending).toBe(false);
  });

  it("sends the retention rule in its snake-case form", async () => {
    const { api, calls } = client({ "/setRetentionRule": { body: '{"ok":true}' } });
    const rule = {
      ruleId: "r",
      name: "n",
      enabled: true,
      maxAgeDays: 365,
      senderKind: "domain",
      senderValue: "x.com",
      folders: ["Spam"],
    };
    await api.call("/setRetentionRule", { ...ruleWire(rule), apply_now: true });
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ ...ruleWire(rule), apply_now: true });
    expect(ruleWire(rule)).toEqual({
      rule_id: "r",
      name: "n",
      enabled: true,
      max_age_days: 365,
      sender_kind: "domain",
      sender_value: "x.com",
      folders: ["Spam"],
    });
  });

  it("percent-encodes the favicon domain", () => {
    expect(faviconUrl("a b&c.com")).toBe("/favicon?domain=a%20b%26c.com");
  });

  it.each([
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [{ error: "x" }, "fallback"],
    [undefined, "fallback"],
  ])("error text of %o", (err, text) => {
    expect(errorText(err, "fallback")).toBe(text);
  });
});
