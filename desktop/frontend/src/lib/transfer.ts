// The line that shows an import, export or restore under way: messages, bytes, rate and
// time left, each part only when the program knows it.
import type { Transfer } from "./api";

export type TransferPart =
  | { key: "transfer.messages"; done: number; total: number }
  | { key: "transfer.messagesSoFar"; done: number }
  | { key: "transfer.bytes"; done: number; total: number }
  | { key: "transfer.rate"; perSecond: number }
  | { key: "transfer.minutesLeft"; n: number }
  | { key: "transfer.secondsLeft"; n: number };

/** The parts of the line for an active transfer; null when none is running. */
export function transferParts(t: Transfer | undefined): TransferPart[] | null {
  if (!t || !t.active) return null;
  const parts: TransferPart[] = [];
  if (t.totalMessages > 0) parts.push({ key: "transfer.messages", done: Math.min(t.messages, t.totalMessages), total: t.totalMessages });
  else parts.push({ key: "transfer.messagesSoFar", done: t.messages });
  if (t.totalBytes > 0) parts.push({ key: "transfer.bytes", done: Math.min(t.bytes, t.totalBytes), total: t.totalBytes });
  if (t.bytesPerSecond > 0) parts.push({ key: "transfer.rate", perSecond: t.bytesPerSecond });
  if (t.secondsLeft >= 90) parts.push({ key: "transfer.minutesLeft", n: Math.round(t.secondsLeft / 60) });
  else if (t.secondsLeft > 0) parts.push({ key: "transfer.secondsLeft", n: t.secondsLeft });
  return parts;
}

/** The file path of a file dropped from a file manager (its "text/uri-list" entry). */
export function droppedPath(uriList: string): string | null {
  for (const line of uriList.split(/\r?\n/)) {
    const l = line.trim();
    if (l === "" || l.startsWith("#")) continue;
    if (!l.startsWith("file://")) return null;
    try {
      const url = new URL(l);
      if (url.host !== "" && url.host !== "localhost") return null;
      return decodeURIComponent(url.pathname);
    } catch {
      return null;
    }
  }
  return null;
}
