import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { translate, type Language } from "../../i18n";
import type { ConversationRecord, MessageRecord } from "../../lib/api";
import { ListModeSwitch, rowCount, rowSenders } from "./MessageList";

const message = (over: Partial<ConversationRecord>): MessageRecord => ({ uuid: "m", sender: "Ana Pop <ana@example.com>", ...over }) as MessageRecord;

describe("message list by conversation", () => {
  it.each([
    ["a single message", message({}), "Ana Pop", 0],
    ["a conversation of one", message({ count: 1, senders: ["Ana Pop <ana@example.com>"] }), "Ana Pop", 0],
    [
      "a conversation of several senders, newest first",
      message({ count: 4, senders: ["Bob <bob@example.com>", "Ana Pop <ana@example.com>", "carol@example.com"] }),
      "Bob, Ana Pop, carol@example.com",
      4,
    ],
    ["a conversation of one sender", message({ count: 3, senders: ["Ana Pop <ana@example.com>"] }), "Ana Pop", 3],
  ])("a row shows %s", (_name, m, senders, count) => {
    expect(rowSenders(m)).toBe(senders);
    expect(rowCount(m)).toBe(count);
  });

  it.each<[Language, string, string]>([
    ["en", "Conversations", "Single messages"],
    ["ro", "Conversații", "Mesaje individuale"],
  ])("the switch names both ways and marks the one in use (%s)", (lang, conversations, single) => {
    const html = renderToStaticMarkup(<ListModeSwitch mode="conversations" t={(k, p) => translate(lang, k, p)} onChange={() => {}} />);
    expect(html).toContain(`aria-pressed="true" data-testid="list-mode-conversations"`);
    expect(html).toContain(`aria-pressed="false" data-testid="list-mode-messages"`);
    expect(html).toContain(conversations);
    expect(html).toContain(single);
  });
});
