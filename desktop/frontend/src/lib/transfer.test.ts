import { describe, expect, it } from "vitest";
import type { Transfer } from "./api";
import { droppedPath, transferParts } from "./transfer";

const base: Transfer = { active: true, kind: "import", bytes: 0, totalBytes: 0, messages: 0, totalMessages: 0, bytesPerSecond: 0, secondsLeft: 0 };

describe("transfer line", () => {
  it("shows only what is known", () => {
    expect(transferParts(undefined)).toBeNull();
    expect(transferParts({ ...base, active: false, messages: 5 })).toBeNull();
    expect(transferParts({ ...base, messages: 12 })).toEqual([{ key: "transfer.messagesSoFar", done: 12 }]);
    expect(transferParts({ ...base, kind: "import", messages: 40, bytes: 5e6, totalBytes: 2e7, bytesPerSecond: 1e6, secondsLeft: 15 })).toEqual([
      { key: "transfer.messagesSoFar", done: 40 },
      { key: "transfer.bytes", done: 5e6, total: 2e7 },
      { key: "transfer.rate", perSecond: 1e6 },
      { key: "transfer.secondsLeft", n: 15 },
    ]);
    // Minutes from 90 s on; counts never pass their totals.
    expect(transferParts({ ...base, kind: "restore", messages: 12, totalMessages: 10, secondsLeft: 600 })).toEqual([
      { key: "transfer.messages", done: 10, total: 10 },
      { key: "transfer.minutesLeft", n: 10 },
    ]);
  });

  it("reads a dropped file's path", () => {
    expect(droppedPath("file:///home/me/All%20mail.mbox\r\n")).toBe("/home/me/All mail.mbox");
    expect(droppedPath("# comment\nfile://localhost/tmp/x.mbox")).toBe("/tmp/x.mbox");
    expect(droppedPath("https://example.com/x.mbox")).toBeNull();
    expect(droppedPath("file://otherhost/x.mbox")).toBeNull();
    expect(droppedPath("")).toBeNull();
  });
});
