import { describe, expect, it } from "vitest";
import {
  avatarHue,
  binUsage,
  binWhen,
  emlName,
  fileKind,
  folderIcon,
  folderTree,
  menuPlacement,
  percentOf,
  pageStyle,
  sandboxedDocument,
  selectionAfterRemoval,
  sortFolders,
  stepSelection,
  storageUse,
  lastSynced,
  syncLine,
  type FolderNode,
  withoutMetaTags,
} from "./archive";
import type { MessageRecord } from "./api";
import { translate } from "../i18n";

const byCodePoint = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

describe("folder order", () => {
  it.each([
    [["Work", "Trash", "Sent", "Inbox"], ["Inbox", "Sent", "Trash", "Work"]],
    [["zeta", "Spam", "RECEIPTS", "archive", "alpha", "INBOX "], ["INBOX ", "archive", "RECEIPTS", "Spam", "alpha", "zeta"]],
    // Equal rank falls back to the name.
    [["inbox", "Inbox", "B", "A"], ["Inbox", "inbox", "A", "B"]],
    [[], []],
  ])("%j sorts to %j", (names, expected) => {
    const sorted = sortFolders(
      names.map((name) => ({ name })),
      byCodePoint,
    ).map((f) => f.name);
    expect(sorted).toEqual(expected);
  });

  it.each([
    ["Inbox", "inbox"],
    ["INBOX ", "folder"],
    ["Sent", "sent"],
    ["Archive", "archive"],
    ["Spam", "spam"],
    ["Trash", "trash"],
    ["Receipts", "folder"],
    ["sent", "folder"],
  ])("folder %j has the %s icon", (name, icon) => {
    expect(folderIcon(name)).toBe(icon);
  });
});

describe("avatar hue", () => {
  it.each([
    ["", 0],
    ["a", 97],
    ["ab", (97 * 31 + 98) % 360],
    // The running value wraps at 2^32 instead of growing without bound.
    ["Ann Lee <ann.lee@example.org>", (() => {
      let h = 0n;
      for (const c of "Ann Lee <ann.lee@example.org>") h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
      return Number(h % 360n);
    })()],
  ])("%j has hue %d", (seed, hue) => {
    expect(avatarHue(seed)).toBe(hue);
  });
});

describe("file type icons", () => {
  it.each([
    ["photo.JPG", "", "image"],
    ["scan", "image/tiff", "image"],
    ["doc.pdf", "", "pdf"],
    ["x", "application/pdf", "pdf"],
    ["song.flac", "", "audio"],
    ["clip.webm", "", "video"],
    ["backup.tar.gz", "", "archive"],
    // The spreadsheet line comes before the text line, so the extension wins over "text/".
    ["sheet.csv", "text/csv", "sheet"],
    ["sheet.ods", "", "sheet"],
    ["deck.pptx", "", "slides"],
    ["letter.docx", "", "doc"],
    ["main.cpp", "", "text"],
    ["notes", "text/plain", "text"],
    ["archive.zip", "image/png", "image"],
    ["Makefile", "", "file"],
    ["data.bin", "application/octet-stream", "file"],
    ["trailing.", "", "file"],
  ])("%j (%j) is %s", (name, mime, kind) => {
    expect(fileKind(name, mime)).toBe(kind);
  });
});

describe("sync line", () => {
  const now = 10_000_000;
  it.each([
    ["syncing", now - 1000, { key: "sidebar.syncing" }],
    ["error", now, { key: "sidebar.syncError" }],
    ["idle", null, { key: "sidebar.notSynced" }],
    ["idle", now - 29_000, { key: "sidebar.syncedJustNow" }],
    ["idle", now - 30_000, { key: "sidebar.syncedMinutes", n: 1 }],
    ["idle", now - 59 * 60_000, { key: "sidebar.syncedMinutes", n: 59 }],
    ["idle", now - 60 * 60_000, { key: "sidebar.syncedHours", n: 1 }],
    ["idle", now - 149 * 60_000, { key: "sidebar.syncedHours", n: 2 }],
    ["idle", now - 150 * 60_000, { key: "sidebar.syncedHours", n: 3 }],
  ] as const)("%s at %j", (state, last, line) => {
    expect(syncLine(state, last, now)).toEqual(line);
  });

  // Data that failed verification stops changes from applying: the line says so instead
  // of a reassuring time, except while a sync is running.
  it.each([
    ["idle", now - 1000, { key: "sidebar.verificationFailed" }],
    ["error", now, { key: "sidebar.verificationFailed" }],
    ["syncing", now, { key: "sidebar.syncing" }],
  ] as const)("%s with a verification failure", (state, last, line) => {
    expect(syncLine(state, last, now, undefined, "sync: change log verification failed: crypto: bad device signature at seq 16")).toEqual(line);
    expect(syncLine(state, last, now, undefined, "")).not.toEqual({ key: "sidebar.verificationFailed" });
  });

  // A failed background run says when it is tried again; a provider's limit is a pause.
  it.each([
    ["idle", { kind: "error", nextAttemptAt: now + 30_000 }, { key: "sidebar.retryMinutes", n: 1 }],
    ["error", { kind: "error", nextAttemptAt: now + 9.5 * 60_000 }, { key: "sidebar.retryMinutes", n: 10 }],
    ["idle", { kind: "error", nextAttemptAt: now - 1000 }, { key: "sidebar.retrySoon" }],
    ["idle", { kind: "error" }, { key: "sidebar.retrySoon" }],
    ["idle", { kind: "paused", nextAttemptAt: now + 15 * 60_000 }, { key: "sidebar.pausedMinutes", n: 15 }],
    ["idle", { kind: "paused", nextAttemptAt: now }, { key: "sidebar.pausedSoon" }],
    ["syncing", { kind: "paused", nextAttemptAt: now + 60_000 }, { key: "sidebar.syncing" }],
    // A revoked sign-in names no time: it waits for the user.
    ["idle", { kind: "sign_in", nextAttemptAt: now + 15 * 60_000 }, { key: "sidebar.signInAgain" }],
  ] as const)("%s after a failed run %j", (state, failure, line) => {
    expect(syncLine(state, now - 5 * 60_000, now, failure)).toEqual(line);
  });

  // The scheduler's runs count as much as "Sync now"; 0 is the program's "none yet".
  it.each([
    [null, undefined, null],
    [null, 0, null],
    [null, 5_000, 5_000],
    [7_000, undefined, 7_000],
    [7_000, 5_000, 7_000],
    [7_000, 9_000, 9_000],
  ] as const)("last sync of manual %j and run %j is %j", (manual, run, last) => {
    expect(lastSynced(manual, run)).toBe(last);
  });
});

describe("storage block", () => {
  it.each([
    [undefined, 0, "primary"],
    [{ storedBytes: 5, quotaBytes: 0 }, 0, "primary"],
    [{ storedBytes: 74, quotaBytes: 100 }, 0.74, "primary"],
    [{ storedBytes: 75, quotaBytes: 100 }, 0.75, "warning"],
    [{ storedBytes: 90, quotaBytes: 100 }, 0.9, "destructive"],
    [{ storedBytes: 150, quotaBytes: 100 }, 1.5, "destructive"],
  ])("%j", (quota, fraction, tone) => {
    expect(storageUse(quota)).toEqual({ fraction, tone });
  });
});

describe("right-click menu placement", () => {
  it.each([
    [[100, 100, 1280, 800], { left: 100, top: 100, subRight: true }],
    [[1200, 700, 1280, 800], { left: 1048, top: 480, subRight: false }],
    [[828, 10, 1280, 800], { left: 828, top: 10, subRight: true }],
    [[829, 10, 1280, 800], { left: 829, top: 10, subRight: false }],
    [[50, 50, 200, 200], { left: 0, top: 0, subRight: false }],
  ])("%j", ([x, y, w, h], place) => {
    expect(menuPlacement(x, y, w, h)).toEqual(place);
  });
});

describe("list selection", () => {
  const list = [{ uuid: "a" }, { uuid: "b" }, { uuid: "c" }];
  it.each([
    [null, 1, "a"],
    [null, -1, "a"],
    ["a", 1, "b"],
    ["c", 1, "c"],
    ["a", -1, "a"],
    ["c", -1, "b"],
    ["gone", 1, "a"],
  ] as const)("from %j step %d selects %j", (current, step, next) => {
    expect(stepSelection(list, current, step)).toBe(next);
  });

  it("is empty for an empty list", () => {
    expect(stepSelection([], null, 1)).toBeNull();
  });

  it.each([
    ["a", "b"],
    ["b", "c"],
    ["c", "b"],
    ["x", null],
  ])("removing %j selects %j", (id, next) => {
    expect(selectionAfterRemoval(list, id)).toBe(next);
  });

  it("removing the only message selects nothing", () => {
    expect(selectionAfterRemoval([{ uuid: "a" }], "a")).toBeNull();
  });
});

describe("file-space tree", () => {
  const names = (n: FolderNode): unknown => (n.children.length ? { [n.name]: n.children.map(names) } : n.name);

  it("hangs top-level, unknown-parent and looping folders under the root", () => {
    const tree = folderTree(
      [
        { uuid: "a", parentUuid: "", name: "A" },
        { uuid: "b", parentUuid: "a", name: "B" },
        { uuid: "c", parentUuid: "root", name: "C" },
        { uuid: "d", parentUuid: "missing", name: "D" },
        { uuid: "e", parentUuid: "b", name: "E" },
        { uuid: "x", parentUuid: "y", name: "X" },
        { uuid: "y", parentUuid: "x", name: "Y" },
      ],
      "My Files",
    );
    expect(names(tree)).toEqual({ "My Files": [{ A: [{ B: ["E"] }] }, "C", "D", "X", "Y"] });
  });
});

describe("small rules", () => {
  it.each([
    ["Quarterly report", "Quarterly report.eml"],
    ["  ", "message.eml"],
    ["", "message.eml"],
  ])("a message with subject %j is saved as %j", (subject, name) => {
    expect(emlName(subject)).toBe(name);
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [150, 100, 100],
    [-1, 10, 0],
  ])("%d of %d is %d%%", (done, total, pct) => {
    expect(percentOf(done, total)).toBe(pct);
  });

  it("sums the bin's messages and files", () => {
    const m = [{ size: 100 }, { size: 50 }] as MessageRecord[];
    expect(binUsage(m, [{ size: 1000 }])).toEqual({ count: 3, bytes: 1150 });
    expect(binUsage([], [])).toEqual({ count: 0, bytes: 0 });
  });

  const now = new Date(2027, 0, 10, 12, 0);
  it.each([
    ["en", new Date(2027, 0, 3).getTime(), new Date(2027, 1, 2).getTime(), "Deleted Jan 3 · erased on Feb 2"],
    ["ro", new Date(2027, 0, 3).getTime(), new Date(2027, 1, 2).getTime(), "Șters pe 3 ian. · eliminat definitiv pe 2 feb."],
    ["en", new Date(2026, 11, 30).getTime(), 0, "Deleted Dec 30, 2026"],
    ["en", 0, 0, ""],
    // A deletion of unknown time that a rule still erases.
    ["en", 0, new Date(2027, 1, 2).getTime(), "Erased on Feb 2"],
    // The deadline passed: the next clean-up erases it.
    ["en", new Date(2027, 0, 3).getTime(), new Date(2027, 0, 9).getTime(), "Deleted Jan 3 · erased at the next clean-up"],
    ["ro", 0, new Date(2027, 0, 9).getTime(), "Eliminat definitiv la următoarea curățare"],
  ] as const)("bin item in %s deleted %d, erased %d: %s", (lang, deletedAt, eraseAt, want) => {
    const t = (key: string, params?: Record<string, string | number>) => translate(lang, key, params);
    expect(binWhen(t, lang, deletedAt, eraseAt, now)).toBe(want);
  });
});

describe("message frame document", () => {
  it("puts a policy that allows no outside request before the message", () => {
    const doc = sandboxedDocument('<img src="http://203.0.113.9/x.gif">');
    const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(doc)?.[1] ?? "";
    expect(policy).toContain("default-src 'none'");
    expect(policy).not.toMatch(/http|\*/);
    expect(doc.indexOf("Content-Security-Policy")).toBeLessThan(doc.indexOf("<img"));
  });

  it.each([
    '<meta http-equiv="refresh" content="0;url=http://203.0.113.9/">',
    "<META HTTP-EQUIV=Refresh CONTENT='1; URL=http://203.0.113.9/'>",
    "<meta content=\"0\" http-equiv = 'refresh'>",
    // A ">" inside a quoted value does not end the tag.
    '<meta name=">" http-equiv="refresh" content="0;url=http://203.0.113.9/">',
    "<meta name='a>b' content='0;url=http://203.0.113.9/' http-equiv=refresh>",
    '<meta/http-equiv="refresh"/content="0;url=http://203.0.113.9/">',
    '<meta\nhttp-equiv=refresh\tcontent=0;url=http://203.0.113.9/>',
    // Cut off inside the tag: the browser drops it, and so does the filter.
    '<meta http-equiv="refresh" content="0;url=http://203.0.113.9/',
  ])("drops a refresh tag: %s", (tag) => {
    const doc = sandboxedDocument(`<p>hi</p>${tag}<p>after</p>`);
    expect(doc).not.toMatch(/refresh|203\.0\.113\.9/i);
    expect(doc).toContain("<p>hi</p>");
  });

  it("keeps everything but meta tags", () => {
    expect(withoutMetaTags('<p title="<meta">a < b</p><metal>x</metal><meta charset="x">z')).toBe('<p title="<meta">a < b</p><metal>x</metal>z');
    expect(withoutMetaTags("<p>a</p><meta http-equiv='refresh' content='0'><p>b</p>")).toBe("<p>a</p><p>b</p>");
    // A quote inside an attribute name opens no value: the tag ends at the first ">", as
    // in the browser, and what follows is text.
    expect(withoutMetaTags('<meta ="x>" rest')).toBe('" rest');
  });
});

describe("message page look", () => {
  it("uses the interface's font size, and in dark inverts the page and turns pictures back", () => {
    for (const look of ["light", "dark"] as const) {
      expect(pageStyle(look)).toContain("font-size:14px");
      expect(sandboxedDocument("<p>x</p>", look)).toContain(pageStyle(look));
    }
    expect(pageStyle("light")).not.toContain("invert");
    expect(pageStyle("dark")).toMatch(/html\{filter:invert\(1\) hue-rotate\(180deg\)\}img,/);
  });
});
