/*
 * Runs the same text through Decode and DecodeWithoutFastPath and compares outcome, error text and
 * fields, so neither decoder's answer is taken as right by itself. Inputs come first from a
 * hand-written list of edge cases, then from seeded random edits of one encoded payload. The last
 * test pins encoded text and decoded values instead, because two decoders that agree could still
 * both be wrong about a key or a left-out field.
 */
#include "desktop/internal/changelog/payloads.h"

#include <random>

#include "base/testing.h"
#include "desktop/internal/changelog/payloadfields_testing.h"

namespace vellumark::changelog {
namespace {

using testutil::Fields;

// Decode (which first tries the flat-object reader) must agree with the general
// decoder on every input: the same fields, or an error with the same text.
template <typename T>
void ExpectSameAsGeneral(const std::string& text) {
  // Adds the input to any failure message; callers loop over many texts, and the assertions alone
  // would not say which one differed.
  SCOPED_TRACE(text);
  T fast, general;
  auto a = Decode(base::ToBytes(text), &fast);
  auto b = DecodeWithoutFastPath(base::ToBytes(text), &general);
  // Fatal on purpose: the lines below read both errors or both field sets, which is valid only if
  // the outcomes match. It leaves this helper only, so the caller's loop goes on.
  ASSERT_EQ(a.has_value(), b.has_value());
  // When both refuse the text, whatever they had already written to their outputs is not compared.
  if (!a.has_value()) {
    EXPECT_EQ(a.error().Text(), b.error().Text());
    return;
  }
  EXPECT_TRUE(Fields(fast) == Fields(general));
}

TEST(PayloadDecodeTest, FastReaderAgreesWithTheGeneralDecoder) {
  // Goes through Encode so that the case has the writer's own escaping, for quotes, backslashes, a
  // control byte, U+2028 and a character beyond the 16-bit range.
  const std::string canonical =
      Encode(MsgAddedPayload{.MsgUUID = "m1",
                             .AccountUUID = "a1",
                             .FolderUUID = "INBOX",
                             .RFC822MessageID = "<id@x>",
                             .Subject = "Întâlnire & \"raport\" \\ <b>\u2028 \U0001F600\t",
                             .Sender = "Ana <ana@x.ro>",
                             .Snippet = "line\nnext\x01",
                             .SentAt = 1700000000,
                             .SizeCiphertext = 42,
                             .HasAttachment = true,
                             .ContentDigest = "ab12",
                             .ContentSize = 7,
                             .Flags = "\\Seen \\Flagged"});
  // Raw literals carry backslash escapes to the decoder unread, while ordinary literals produce
  // real control or malformed bytes. No case states whether it should be accepted, only that both
  // decoders treat it alike. Several sit on either side of a limit: 9223372036854775807 is the
  // largest int64_t and the next case is one more; F4 8F BF BF encodes U+10FFFF, the last code
  // point, and F4 90 80 80 lies just past it.
  const std::string cases[] = {
      canonical,
      R"({"msg_uuid":"m","account_uuid":"a","size_ciphertext":0})",
      R"( { "msg_uuid" : "m" , "subject" : null , "sent_at" : -0 } )",
      "{\"msg_uuid\":\"m\",\r\n\t\"sent_at\":9223372036854775807}",
      R"({"sent_at":9223372036854775808})",
      R"({"sent_at":-9223372036854775808})",
      R"({"sent_at":-9223372036854775809})",
      R"({"sent_at":1.0})",
      R"({"sent_at":1e3})",
      R"({"sent_at":01})",
      R"({"sent_at":-})",
      R"({"sent_at":"5"})",
      R"({"subject":5})",
      R"({"has_attachment":1})",
      R"({"has_attachment":"true"})",
      R"({"has_attachment":tru})",
      R"({"subject":"a\/b\u00e9\ud83d\ude00"})",
      R"({"subject":"\ud83d"})",
      R"({"subject":"\ude00"})",
      R"({"subject":"\ud83dx"})",
      R"({"subject":"\u00G0"})",
      R"({"subject":"\x"})",
      "{\"subject\":\"tab\there\"}",
      "{\"subject\":\"bad \xC3\x28 utf8\"}",
      "{\"subject\":\"overlong \xC0\xAF\"}",
      "{\"subject\":\"surrogate \xED\xA0\x80\"}",
      "{\"subject\":\"max \xF4\x8F\xBF\xBF\"}",
      "{\"subject\":\"beyond \xF4\x90\x80\x80\"}",
      R"({"Subject":"case differs"})",
      R"({"subject":"exact","SUBJECT":"other case"})",
      R"({"subject":"first","subject":"second"})",
      R"({"unknown":1,"subject":"s"})",
      R"({"unknown":{"nested":[1,2]},"subject":"s"})",
      R"({"subject":"s"} trailing)",
      R"({"subject":"s",})",
      R"({"subject" "s"})",
      R"({"subject":"s")",
      R"({"subject":"unterminated)",
      R"({"sub\u006aect":"escaped key"})",
      R"({})",
      R"(null)",
      R"([])",
      R"("text")",
      "",
      "\xEF\xBB\xBF{\"subject\":\"bom\"}",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"msg_uuid":"many keys"})",
  };
  for (const std::string& text : cases) ExpectSameAsGeneral<MsgAddedPayload>(text);

  ExpectSameAsGeneral<CursorAdvancedPayload>(
      R"({"account_uuid":"a","folder_uuid":"INBOX","uidvalidity":7,"uid_next":99,"history_id":"h"})");
  // A boolean where a number belongs, to compare type errors for this payload too.
  ExpectSameAsGeneral<CursorAdvancedPayload>(R"({"account_uuid":"a","uid_next":true})");
  // A payload with a list is left to the general decoder.
  ExpectSameAsGeneral<RetentionRulePayload>(
      R"({"rule_id":"r","name":"n","enabled":true,"folders":["a","b"]})");
  // The same type with the list key absent, then with null in its place, so that the type is tried
  // without any actual list.
  ExpectSameAsGeneral<RetentionRulePayload>(R"({"rule_id":"r","name":"n","enabled":true})");
  ExpectSameAsGeneral<RetentionRulePayload>(R"({"rule_id":"r","folders":null})");
}

TEST(PayloadDecodeTest, MutatedPayloadsAgreeWithTheGeneralDecoder) {
  // Byte changes, cuts and insertions around a realistic payload reach the reader's
  // corners that a hand-written list misses.
  const std::string base = Encode(MsgAddedPayload{.MsgUUID = "m1",
                                                  .AccountUUID = "a1",
                                                  .Subject = "Ștefan <x> \"q\"",
                                                  .Sender = "s@x.ro",
                                                  .SentAt = 17,
                                                  .SizeCiphertext = 42,
                                                  .HasAttachment = true});
  // Mostly bytes that mean something to a JSON reader: punctuation, letters of escapes and
  // literals, number parts and whitespace. The last three are a split-up UTF-8 pair and a byte
  // that UTF-8 never uses.
  const char kBytes[] = "{}[]\":,\\ux0-1.eEtrfn \t\xC3\xA9\xFF";
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // The range includes the end, so an insertion can append. Adding one also keeps the divisor
      // above zero if earlier edits emptied the text.
      size_t at = rng() % (text.size() + 1);
      // Minus one leaves out the literal's terminating zero.
      char b = kBytes[rng() % (sizeof kBytes - 1)];
      switch (rng() % 3) {
        case 0:
          // At the end there is no byte to replace, so this edit is dropped.
          if (at < text.size()) text[at] = b;
          break;
        case 1:
          text.insert(at, 1, b);
          break;
        default:
          // Erasing at the end is valid and removes nothing; a count past the end is cut short.
          text.erase(at, 1 + rng() % 4);
          break;
      }
    }
    ExpectSameAsGeneral<MsgAddedPayload>(text);
    // Stops at the first differing input, which would otherwise be followed by a flood of similar
    // reports.
    if (::testing::Test::HasFailure()) return;
  }
}

// Older readers and writers meet these keys: flags are left out when they are not known
// (and kept as "" when known to be none), and a membership names its message and folder.
TEST(PayloadEncodeTest, FlagsAndFolderMembership) {
  MsgAddedPayload plain{.MsgUUID = "m", .AccountUUID = "a"};
  // Pins the exact text: the size is written even at zero, whereas the unset subject, time and
  // flags leave no key.
  EXPECT_EQ(Encode(plain), R"({"msg_uuid":"m","account_uuid":"a","size_ciphertext":0})");
  MsgAddedPayload back;
  VL_ASSERT_OK(Decode(base::ToBytes(Encode(plain)), &back));
  EXPECT_FALSE(back.Flags.has_value());
  for (const char* flags : {"\\Seen \\Answered", ""}) {
    // Assigning "" still gives the optional a value, which is what separates "known to be none"
    // from "not known".
    plain.Flags = flags;
    std::string text = Encode(plain);
    EXPECT_NE(text.find(R"("flags":")"), std::string::npos) << text;
    // Starts from a fresh value, so that flags left from an earlier decode cannot pass for decoded
    // ones.
    back = MsgAddedPayload{};
    VL_ASSERT_OK(Decode(base::ToBytes(text), &back));
    EXPECT_EQ(back.Flags, std::optional<std::string>(flags));
    back = MsgAddedPayload{};
    VL_ASSERT_OK(DecodeWithoutFastPath(base::ToBytes(text), &back));
    EXPECT_EQ(back.Flags, std::optional<std::string>(flags));
  }

  // Unlike the optional fields above, both identifiers are written even when empty.
  EXPECT_EQ(Encode(MsgFolderPayload{}), R"({"msg_uuid":"","folder_uuid":""})");
  MsgFolderPayload m;
  VL_ASSERT_OK(Decode(base::ToBytes(R"({"msg_uuid":"m1","folder_uuid":"Work/2024"})"), &m));
  EXPECT_EQ(m.MsgUUID, "m1");
  EXPECT_EQ(m.FolderUUID, "Work/2024");
}

}  // namespace
}  // namespace vellumark::changelog
