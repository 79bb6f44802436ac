import { describe, expect, it } from "vitest";
import {
  cleanName,
  dataUrlBase64,
  displayName,
  formatBytes,
  formatDeviceId,
  initials,
  longDate,
  senderAddress,
  senderKey,
  senderParts,
  senderDomain,
  shortDate,
  shortName,
  splitExtension,
} from "./format";
import { blockSenderRule } from "./settings";

describe("formatBytes", () => {
  it.each([
    [0, "0 B", "0 B"],
    [-1, "0 B", "0 B"],
    [512, "512 B", "512 B"],
    [1023, "1,023 B", "1.023 B"],
    [1024, "1.0 KB", "1,0 KB"],
    [1536, "1.5 KB", "1,5 KB"],
    [5 * 1024 * 1024, "5.0 MB", "5,0 MB"],
    [Math.round(6.2 * 1024 ** 3), "6.2 GB", "6,2 GB"],
    [3 * 1024 ** 5, "3,072.0 TB", "3.072,0 TB"],
  ])("%d bytes", (size, enText, roText) => {
    expect(formatBytes(size, "en")).toBe(enText);
    expect(formatBytes(size, "ro").replace(/\u00a0|\u202f/g, " ")).toBe(roText);
  });
});

describe("dates", () => {
  const now = new Date(2024, 5, 15, 14, 30); // Saturday 15 June 2024, 14:30 local

  it.each([
    ["today", new Date(2024, 5, 15, 9, 5), "09:05 AM"],
    ["within a week", new Date(2024, 5, 12, 9, 5), "Wed"],
    ["this year", new Date(2024, 1, 3, 9, 5), "Feb 3"],
    ["an earlier year", new Date(2021, 11, 24, 9, 5), "Dec 24, 2021"],
  ])("short date: %s", (_n, d, text) => {
    expect(shortDate(d.getTime(), "en", now)).toBe(text);
  });

  it("short date in Romanian", () => {
    expect(shortDate(new Date(2024, 1, 3).getTime(), "ro", now)).toBe("3 feb.");
  });

  it("long date holds weekday, year, month, day and time", () => {
    const text = longDate(new Date(2024, 5, 12, 9, 5).getTime(), "en");
    for (const part of ["Wed", "2024", "Jun", "12", "09:05"]) expect(text).toContain(part);
  });
});

describe("senders", () => {
  // The same table as the program's own rule (senderaddr Display).
  it.each([
    ["Zoë Ångström <zoe@example.se>", "Zoë Ångström", "zoe@example.se"],
    ['"Łukasz Wąsik" <LW@Example.PL>', "Łukasz Wąsik", "LW@Example.PL"],
    ['"Doe, John" <john.doe@example.com>', "Doe, John", "john.doe@example.com"],
    ['"Say \\"hi\\"" <a@b.c>', 'Say "hi"', "a@b.c"],
    ["'Ann' <ann@x.org>", "Ann", "ann@x.org"],
    ["  <bare@x.org>  ", "", "bare@x.org"],
    ["bare@x.org", "", "bare@x.org"],
    ["bob@x.org (Bob Smith)", "Bob Smith", "bob@x.org"],
    ["Team <team>", "Team", ""],
    ["Mailer Daemon", "Mailer Daemon", ""],
    ["", "", ""],
    ["A <a@x.org> extra <b@y.org>", "A <a@x.org> extra", "b@y.org"],
  ])("parts of %j", (sender, name, address) => {
    expect(senderParts(sender)).toEqual({ name, address });
  });

  it.each([
    ["Ann Lee <ann.lee@example.com>", "Ann Lee"],
    ["john_smith-jr@example.com", "john_smith-jr@example.com"],
    ["<bob@x.com>", "bob@x.com"],
    ["", ""],
  ])("display name of %j", (sender, name) => {
    expect(displayName(sender)).toBe(name);
  });

  // One reading of a sender's address everywhere: as written for showing, lower-cased
  // as the key rules match on (none without an address), and the same for blocking.
  it.each([
    ["Ann Lee <ann.lee@example.com>", "ann.lee@example.com", "ann.lee@example.com"],
    ["Ann Lee <Ann.Lee@Example.org>", "Ann.Lee@Example.org", "ann.lee@example.org"],
    ['"A <x>" <Ann@X.org>', "Ann@X.org", "ann@x.org"],
    ['"Lee, Ann" <ann@x.com>', "ann@x.com", "ann@x.com"],
    ['  "Shop, Inc" <deals@shop.example>  ', "deals@shop.example", "deals@shop.example"],
    ["News <News Desk <news@example.test>>", "news@example.test", "news@example.test"],
    ["A <a@x.org> extra <b@y.org>", "b@y.org", "b@y.org"],
    ["bob@x.org (Bob Smith)", "bob@x.org", "bob@x.org"],
    ["  bob@x.com ", "bob@x.com", "bob@x.com"],
    ["<bob@x.com>", "bob@x.com", "bob@x.com"],
    ["Team <team>", "", undefined],
    ["<>", "", undefined],
    ["Undisclosed recipients", "", undefined],
    ["Mailer Daemon", "", undefined],
    ["", "", undefined],
  ])("address of %j", (sender, address, key) => {
    expect(senderAddress(sender)).toBe(address);
    expect(senderParts(sender).address).toBe(address);
    expect(senderKey(sender)).toBe(key);
    expect(blockSenderRule("r", sender, (a) => a).senderValue).toBe(key ?? sender.trim().toLowerCase());
  });

  it.each([
    ["", "?"],
    ["   ", "?"],
    ["bob", "BO"],
    ["b", "B"],
    ["ann lee", "AL"],
    ["ann marie lee", "AL"],
    ["élodie ñ", "ÉÑ"],
  ])("initials of %j", (name, text) => {
    expect(initials(name)).toBe(text);
  });

  it.each([
    ["Ann <Ann@Example.COM>", "example.com"],
    ['"Shop" <news@mail.shop.ro.>', "mail.shop.ro"],
    ["bob@localhost", undefined],
    ["no address", undefined],
    ["x@y.com, z@w.org", "y.com,"],
  ])("domain of %j", (sender, domain) => {
    expect(senderDomain(sender)).toBe(domain);
  });

  it("keeps the Base64 data of a data address", () => {
    expect(dataUrlBase64("data:text/plain;base64,aGk=")).toBe("aGk=");
    expect(dataUrlBase64("data:,")).toBe("");
  });
});

describe("formatDeviceId", () => {
  it.each([
    ["a 16-character id: four groups, case and URL-safe characters kept", "AbCd_-12IjKlMnOp", "AbCd _-12 IjKl MnOp"],
    ["a last group shorter than four", "AbCdEf", "AbCd Ef"],
    ["blanks around and inside dropped first", "  AbCd Ef\n", "AbCd Ef"],
    ["nothing", "", ""],
    ["only blanks", "   ", ""],
  ])("%s", (_n, id, text) => {
    expect(formatDeviceId(id)).toBe(text);
  });
});

describe("shown names", () => {
  // The same characters the program strips from names it writes.
  it.each([
    ["invoice\u202Efdp.exe", "invoicefdp.exe", ".exe"],
    ["\u2067report\u2069.pdf\u200B.desktop", "report.pdf.desktop", ".desktop"],
    ["soft\u00ADhyphen\uFEFF.txt", "softhyphen.txt", ".txt"],
    ["line\u2028break\tname", "linebreakname", ""],
    ["fișier.pdf", "fișier.pdf", ".pdf"],
    [".profile", ".profile", ""],
  ])("%j", (raw, clean, ext) => {
    expect(cleanName(raw)).toBe(clean);
    expect(splitExtension(raw).ext).toBe(ext);
    expect(splitExtension(raw).stem + splitExtension(raw).ext).toBe(clean);
  });

  it("cuts a long name before its extension, never the extension", () => {
    expect(shortName("report.pdf", 32)).toBe("report.pdf");
    expect(shortName("a-very-long-invoice-name-that-hides.pdf‮.exe", 20)).toBe("a-very-long-inv….exe");
    expect(shortName("x".repeat(40), 10)).toBe("xxxxxxxxx…");
  });
});
