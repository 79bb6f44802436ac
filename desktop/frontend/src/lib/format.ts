// Formatting rules shared by every screen. Number and date formats follow the
// interface language: "en-US" for English, "ro-RO" for Romanian.

export type Language = "en" | "ro";

export function intlLocale(lang: Language): string {
  return lang === "ro" ? "ro-RO" : "en-US";
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** A byte count as "1.5 KB" (English) or "1,5 KB" (Romanian). */
export function formatBytes(size: number, lang: Language): string {
  if (!(size > 0)) return "0 B";
  const i = Math.min(Math.floor(Math.log(size) / Math.log(1024)), UNITS.length - 1);
  const value = size / Math.pow(1024, i);
  const digits = i === 0 ? 0 : 1;
  const text = new Intl.NumberFormat(intlLocale(lang), {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(value);
  return `${text} ${UNITS[i]}`;
}

export function formatNumber(n: number, lang: Language): string {
  return new Intl.NumberFormat(intlLocale(lang)).format(n);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

const DAY_MS = 24 * 60 * 60 * 1000;

const formatters = new Map<string, Intl.DateTimeFormat>();

/** One formatter per language and style: building them is far slower than using them. */
function dateFormat(lang: Language, style: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = lang + "/" + style;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(intlLocale(lang), options);
    formatters.set(key, f);
  }
  return f;
}

/** The date of a list row; `ms` in milliseconds. */
export function shortDate(ms: number, lang: Language, now: Date = new Date()): string {
  const d = new Date(ms);
  if (sameDay(d, now)) {
    return dateFormat(lang, "time", { hour: "2-digit", minute: "2-digit" }).format(d);
  }
  if (now.getTime() - d.getTime() < 7 * DAY_MS && d.getTime() < now.getTime()) {
    return dateFormat(lang, "weekday", { weekday: "short" }).format(d);
  }
  if (d.getFullYear() === now.getFullYear()) {
    return dateFormat(lang, "monthDay", { month: "short", day: "numeric" }).format(d);
  }
  return dateFormat(lang, "full", { year: "numeric", month: "short", day: "numeric" }).format(d);
}

/** A day: "3 Jan", with the year when it is not this year's; `ms` in milliseconds. */
export function dayDate(ms: number, lang: Language, now: Date = new Date()): string {
  const d = new Date(ms);
  if (d.getFullYear() === now.getFullYear()) {
    return dateFormat(lang, "monthDay", { month: "short", day: "numeric" }).format(d);
  }
  return dateFormat(lang, "full", { year: "numeric", month: "short", day: "numeric" }).format(d);
}

/** A full date and time; `ms` in milliseconds. */
export function longDate(ms: number, lang: Language): string {
  return dateFormat(lang, "long", {
    weekday: "short",
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(new Date(ms));
}

/**
 * A name as it may be shown: without control characters, bidirectional controls and the
 * other invisible format characters (a right-to-left override would make
 * "invoice\u202Efdp.exe" read "invoiceexe.pdf").
 */
export function cleanName(name: string): string {
  return name.replace(/[\p{Cc}\p{Cf}\u2028\u2029]/gu, "");
}

/** A cleaned name split before its last extension, so the extension can always be shown. */
export function splitExtension(name: string): { stem: string; ext: string } {
  const clean = cleanName(name);
  const dot = clean.lastIndexOf(".");
  if (dot <= 0 || dot === clean.length - 1) return { stem: clean, ext: "" };
  return { stem: clean.slice(0, dot), ext: clean.slice(dot) };
}

/**
 * A cleaned name of at most `max` characters that keeps its extension: the stem is cut
 * in the middle of the name instead ("a-very-long-invoice-name….pdf").
 */
export function shortName(name: string, max: number): string {
  const { stem, ext } = splitExtension(name);
  const chars = Array.from(stem);
  if (chars.length + ext.length <= max || ext.length >= max - 1) return stem + ext;
  return chars.slice(0, max - ext.length - 1).join("") + "…" + ext;
}

/** A display name without its surrounding quotes and their escapes. */
function unquote(text: string): string {
  const s = text.trim();
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) return s.slice(1, -1).replace(/\\(.)/g, "$1").trim();
  if (s.length >= 2 && s.startsWith("'") && s.endsWith("'")) return s.slice(1, -1).trim();
  return s;
}

/**
 * How a sender is shown: the display name as the From text writes it (quotes removed,
 * or the comment of "addr (Name)") and the address beside it. The program applies the
 * same rule to every message view (`senderName`, `senderAddress`); this is the one
 * place the interface reads a sender text. `address` is "" when the text holds none.
 */
export function senderParts(sender: string): { name: string; address: string } {
  const text = (sender ?? "").trim();
  const open = text.lastIndexOf("<");
  const close = open >= 0 ? text.indexOf(">", open) : -1;
  if (open >= 0 && close >= 0) {
    let address = text.slice(open + 1, close).trim();
    let name = unquote(text.slice(0, open));
    if (!name) name = unquote(text.slice(close + 1));
    if (!address.includes("@")) {
      if (!name) name = address;
      address = "";
    }
    return { name, address };
  }
  const paren = text.indexOf("(");
  let addr = text;
  let comment = "";
  if (paren >= 0 && text.endsWith(")")) {
    addr = text.slice(0, paren).trim();
    comment = text.slice(paren + 1, -1);
  }
  if (addr.includes("@") && !addr.includes(" ")) return { name: unquote(comment), address: addr };
  return { name: unquote(text), address: "" };
}

/** The name a sender is listed under: its display name, else its address. */
export function displayName(sender: string): string {
  const { name, address } = senderParts(sender);
  return cleanName(name || address);
}

/** The address of a sender text as written; "" when it holds none. */
export function senderAddress(sender: string): string {
  return senderParts(sender).address;
}

/** The lower-cased address of a sender text (what rules match), or undefined without one. */
export function senderKey(sender: string): string | undefined {
  const address = senderParts(sender).address.toLowerCase();
  return address || undefined;
}

/** Up to two capital letters standing for a display name; "?" for none. */
export function initials(name: string): string {
  const words = (name ?? "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  const first = Array.from(words[0])[0];
  const last = Array.from(words[words.length - 1])[0];
  return (first + last).toUpperCase();
}

/** The lower-cased domain of the first address in a sender text, or undefined. */
export function senderDomain(sender: string): string | undefined {
  const m = /[^\s<>"']*@[^\s<>"']*/.exec(sender ?? "");
  if (!m) return undefined;
  const token = m[0];
  const domain = token
    .slice(token.indexOf("@") + 1)
    .toLowerCase()
    .replace(/\.+$/, "");
  return domain.includes(".") ? domain : undefined;
}

/** The Base64 data of a data address ("data:...;base64,XXXX"). */
export function dataUrlBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma >= 0 ? dataUrl.slice(comma + 1) : "";
}

/** Reads a file as Base64 for upload. */
export function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(dataUrlBase64(String(reader.result ?? "")));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

/**
 * A device id in groups of four characters ("AbCd EfGh IjKl MnOp"), so two
 * screens can be compared by eye. Blanks in the input are dropped; an empty id
 * gives an empty text.
 */
export function formatDeviceId(id: string): string {
  const clean = id.replace(/\s+/g, "");
  return clean.match(/.{1,4}/g)?.join(" ") ?? "";
}
