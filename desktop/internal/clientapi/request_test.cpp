// Bad input never reaches the log: malformed bodies of every route answer 400 naming
// the field, and nothing is appended.
#include "desktop/internal/clientapi/request.h"

#include <string>
#include <vector>

#include "base/testing.h"
#include "base/uuid.h"
#include "desktop/internal/changelog/payloads.h"
#include "desktop/internal/clientapi/live_testing.h"
#include "desktop/internal/sync/engine.h"

namespace vellumark::clientapi {
namespace {

// Runs both predicates over the same texts, so each row also shows that a text good for one is not
// taken by the other.
TEST(RequestChecks, IdentifiersAddressesAndBounds) {
  const struct {
    std::string text;
    bool uuid, email;
  } kTexts[] = {
      {"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f", true, false},
      {"3F2B8C1E-9D4A-4B6E-8F00-1A2B3C4D5E6F", true, false},
      {"3f2b8c1e9d4a4b6e8f001a2b3c4d5e6f", false, false},
      {"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6", false, false},
      {"3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6g", false, false},
      {"../../../../etc/passwd", false, false},
      {"", false, false},
      {"ana@example.com", false, true},
      {"ana@localhost", false, true},
      {"ana", false, false},
      {"@example.com", false, false},
      {"ana@", false, false},
      {"ana@@example.com", false, false},
      {"ana maria@example.com", false, false},
      {"ana@example..com", false, false},
      {std::string(400, 'a') + "@example.com", false, false},
  };
  for (const auto& t : kTexts) {
    EXPECT_EQ(IsUUID(t.text), t.uuid) << t.text;
    EXPECT_EQ(IsEmailAddress(t.text), t.email) << t.text;
  }
  // The check must accept upper case and leave the lower-case form in the variable it was given.
  std::string upper = "3F2B8C1E-9D4A-4B6E-8F00-1A2B3C4D5E6F";
  EXPECT_FALSE(Check().UUID("Uuid", &upper).Failed());
  EXPECT_EQ(upper, "3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f");
  // The first failure is reported.
  std::string bad = "x";
  // Limit 5 lies within 0 to 10, so the UUID fault is stored first. Index -1 fails too, but finds
  // an error already set and is dropped.
  auto r = Check().Range("Limit", 5, 0, 10).UUID("Uuid", &bad).Range("Index", -1, 0, 9).Failed();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"bad request: Uuid must be a UUID\"}\n");
}

// Adds to the live fixture the one measure that the test compares before and after its requests.
class MalformedBodies : public livetest::LiveRoutes {
 protected:
  // Reads the log through the client instead of the local database. A failed pull is recorded as a
  // test failure and gives 0, so the caller needs no error path of its own.
  uint64_t HighWater() {
    auto page = client_->PullLog(base::Context::Background(), 0);
    EXPECT_TRUE(page.has_value()) << base::testing::ErrorText(page);
    return page ? page->HighWater : 0;
  }
};

// Every route that takes fields, with bodies a buggy or hostile caller sends: each answers
// 400 "bad request: ..." naming the field where one is at fault, and the log's high water
// is the same afterwards. The archive holds one account, message, file folder and file,
// so that well-formed ids of missing objects are told apart from those of existing ones.
TEST_F(MalformedBodies, AnswerBadRequestAndAppendNothing) {
  // Onboarding comes first because the engine used for the appends below must already exist.
  Onboard();
  auto eng = svc_->engine();
  ASSERT_NE(eng, nullptr);
  const base::Context ctx = base::Context::Background();
  changelog::AccountAddedPayload acc;
  acc.AccountUUID = base::NewUUID();
  acc.DisplayName = "Work";
  acc.Email = "work@example.test";
  VL_ASSERT_OK(
      eng->AppendRecord(ctx, changelog::op::kAccountAdded, base::AsBytes(changelog::Encode(acc))));
  changelog::MsgAddedPayload msg;
  msg.MsgUUID = base::NewUUID();
  msg.AccountUUID = acc.AccountUUID;
  // Mail folders are keyed by mailbox name here, not by UUID, which is why later cases send
  // "INBOX" as a FolderUuid.
  msg.FolderUUID = "INBOX";
  msg.Subject = "hello";
  VL_ASSERT_OK(
      eng->PushMessage(ctx, sync::Message{msg.MsgUUID, base::ToBytes("Subject: hello\r\n\r\nx\r\n"),
                                          base::ToBytes(changelog::Encode(msg))}));
  // The existence checks read the local database, so the account and message must be applied there
  // before a case can get past them to the field it targets.
  VL_ASSERT_OK(eng->PullAndApply(ctx));
  std::string folder = Post("/createFolder", {{"Name", "Docs"}})["uuid"];
  std::string file =
      Post("/uploadFile",
           {{"FolderUuid", folder}, {"Name", "a.txt"}, {"DataB64", "eA=="}})["file"]["uuid"];
  // With an empty id the later /moveFile cases would test a missing Uuid instead of the field they
  // name.
  ASSERT_FALSE(file.empty());

  // Taken after the last fixture append, so that a difference at the end can only come from what
  // follows.
  const uint64_t before = HighWater();
  // Well formed but given to no object, so it passes the form checks and is left for a lookup to
  // refuse.
  const std::string missing = base::NewUUID();
  // Longer than each per-field byte limit (the largest is 4096) but far below the 1048576-byte
  // body limit, so it is the field that is at fault and not the body.
  const std::string big(100000, 'x');
  // One byte over the body limit before the surrounding quotes are added, 1048579 bytes with them.
  const std::string huge(kMaxSmallBodyBytes + 1, 'x');
  const std::vector<std::string> kBadIDs = {"", "str", "../../../../etc/passwd", big, "12345"};
  // About 4.6e18: it fits int64_t, yet lies far above kMaxDays (36500) and kMaxListLimit (100000).
  const int64_t k2to62 = int64_t{1} << 62;

  // The body is kept as text, because several cases are not valid JSON and could not be held as a
  // JSON value.
  struct Case {
    std::string route;
    std::string body;
    std::string field;  // named in the error; "" when the body as a whole is at fault
  };
  std::vector<Case> cases;
  // For bodies that are well-formed JSON with a faulty field; the malformed ones are pushed into
  // the list directly.
  auto add = [&](std::string route, const base::Json& body, std::string field) {
    cases.push_back({std::move(route), body.dump(), std::move(field)});
  };
  // Bodies that are not an object of fields, for every decoding route.
  const std::vector<std::string> kRoutes = {"/onboard",
                                            "/recoveryPdf",
                                            "/unlock",
                                            "/recoverWithPhrase",
                                            "/resetPassword",
                                            "/respondDeviceRequest",
                                            "/detectProvider",
                                            "/connectAccount",
                                            "/updateAccountPassword",
                                            "/removeAccount",
                                            "/deleteAccount",
                                            "/syncAccount",
                                            "/mailFolders",
                                            "/messages",
                                            "/message",
                                            "/messageBody",
                                            "/openMessageEml",
                                            "/saveMessageEml",
                                            "/openAttachment",
                                            "/moveMessage",
                                            "/deleteMessage",
                                            "/restoreMessage",
                                            "/purgeMessage",
                                            "/restoreFile",
                                            "/purgeFile",
                                            "/search",
                                            "/conversation",
                                            "/conversations",
                                            "/files",
                                            "/createFolder",
                                            "/uploadFile",
                                            "/openFile",
                                            "/saveFile",
                                            "/moveFile",
                                            "/deleteFile",
                                            "/deleteFolder",
                                            "/setPurgeSettings",
                                            "/purgeRun",
                                            "/setRetentionRule",
                                            "/deleteRetentionRule",
                                            "/setRetentionConfig",
                                            "/retentionPreview",
                                            "/exportMatches",
                                            "/importMail",
                                            "/exportMail",
                                            "/restoreToIMAP",
                                            "/reset"};
  for (const auto& route : kRoutes) {
    // Nothing at all, text that is no JSON, JSON of the wrong type, an object cut short, and an
    // oversized string. The last is valid JSON, so its syntax is not what gets it refused.
    for (std::string body : {std::string(""), std::string("not json"), std::string("[1]"),
                             std::string("{\"x\":"), "\"" + huge + "\""}) {
      cases.push_back({route, body, ""});
    }
  }
  // Required fields missing: an empty object, null, or only unknown keys.
  const std::vector<std::pair<std::string, std::string>> kRequired = {
      {"/onboard", "Email"},
      {"/recoveryPdf", "Phrase"},
      {"/unlock", "Email"},
      {"/recoverWithPhrase", "Email"},
      {"/resetPassword", "Password"},
      {"/respondDeviceRequest", "RequestId"},
      {"/connectAccount", "Email"},
      {"/updateAccountPassword", "AccountUuid"},
      {"/removeAccount", "AccountUuid"},
      {"/deleteAccount", "AccountUuid"},
      {"/syncAccount", "AccountUuid"},
      {"/message", "Uuid"},
      {"/messageBody", "Uuid"},
      {"/conversation", "Uuid"},
      {"/conversations", "FolderUuid"},
      {"/openMessageEml", "Uuid"},
      {"/saveMessageEml", "Uuid"},
      {"/openAttachment", "Uuid"},
      {"/moveMessage", "Uuid"},
      {"/deleteMessage", "Uuid"},
      {"/restoreMessage", "Uuid"},
      {"/purgeMessage", "Uuid"},
      {"/restoreFile", "Uuid"},
      {"/purgeFile", "Uuid"},
      {"/createFolder", "Name"},
      {"/uploadFile", "Name"},
      {"/openFile", "Uuid"},
      {"/saveFile", "Uuid"},
      {"/moveFile", "Uuid"},
      {"/deleteFile", "Uuid"},
      {"/deleteFolder", "Uuid"},
      {"/deleteRetentionRule", "RuleId"},
      {"/purgeRun", "Confirm"},
      {"/reset", "Confirm"},
      {"/importMail", "Path"},
      {"/restoreToIMAP", "TargetAccountUuid"},
  };
  // The three bodies must behave alike: null counts as an object without fields, and an unknown
  // key is passed over instead of being reported. For a route with several required fields this
  // also pins which one is named, such as Email for /onboard.
  for (const auto& [route, field] : kRequired) {
    cases.push_back({route, "{}", field});
    cases.push_back({route, "null", field});
    cases.push_back({route, R"({"Unknown":"x"})", field});
  }
  // Identifiers that are not UUIDs, and UUIDs of nothing, wherever a change takes one.
  const std::vector<std::pair<std::string, std::string>> kIDs = {
      {"/updateAccountPassword", "AccountUuid"},
      {"/removeAccount", "AccountUuid"},
      {"/deleteAccount", "AccountUuid"},
      {"/syncAccount", "AccountUuid"},
      {"/moveMessage", "Uuid"},
      {"/deleteMessage", "Uuid"},
      {"/restoreMessage", "Uuid"},
      {"/purgeMessage", "Uuid"},
      {"/moveFile", "Uuid"},
      {"/deleteFile", "Uuid"},
      {"/restoreFile", "Uuid"},
      {"/deleteFolder", "Uuid"},
      {"/openFile", "Uuid"},
      {"/saveFile", "Uuid"},
      {"/message", "Uuid"},
      {"/messageBody", "Uuid"},
      {"/openMessageEml", "Uuid"},
      {"/saveMessageEml", "Uuid"},
      {"/openAttachment", "Uuid"},
  };
  for (const auto& [route, field] : kIDs) {
    // Password and FolderUuid are filled in for the routes that take them, so that a missing
    // companion field is not what fails. Routes without these fields ignore them as unknown keys.
    for (const auto& id : kBadIDs) {
      add(route, {{field, id}, {"Password", "pw"}, {"FolderUuid", "INBOX"}}, field);
    }
    // A number in place of a string is a fault of type, and the error for it must name the field
    // as well.
    add(route, {{field, 5}}, field);
  }
  // The id sent here has the right form, so a form check alone would let it through; the 400 has
  // to come from looking the object up.
  for (const auto& [route, field] :
       std::vector<std::pair<std::string, std::string>>{{"/updateAccountPassword", "AccountUuid"},
                                                        {"/removeAccount", "AccountUuid"},
                                                        {"/deleteAccount", "AccountUuid"},
                                                        {"/syncAccount", "AccountUuid"},
                                                        {"/deleteMessage", "Uuid"},
                                                        {"/restoreMessage", "Uuid"},
                                                        {"/purgeMessage", "Uuid"},
                                                        {"/moveFile", "Uuid"},
                                                        {"/deleteFile", "Uuid"},
                                                        {"/restoreFile", "Uuid"},
                                                        {"/deleteFolder", "Uuid"}}) {
    add(route, {{field, missing}, {"Password", "pw"}}, field);
  }
  // Other fields of the changes.
  add("/moveMessage", {{"Uuid", msg.MsgUUID}, {"FolderUuid", "Nowhere"}}, "FolderUuid");
  add("/moveMessage", {{"Uuid", msg.MsgUUID}, {"FolderUuid", big}}, "FolderUuid");
  // The first of this pair fails on form and the second on lookup; the caller sees the same field
  // named in both.
  add("/moveFile", {{"Uuid", file}, {"FolderUuid", "garbage"}}, "FolderUuid");
  add("/moveFile", {{"Uuid", file}, {"FolderUuid", missing}}, "FolderUuid");
  add("/moveFile", {{"Uuid", file}, {"Name", big}}, "Name");
  add("/createFolder", {{"ParentUuid", "garbage"}, {"Name", "x"}}, "ParentUuid");
  add("/createFolder", {{"ParentUuid", missing}, {"Name", "x"}}, "ParentUuid");
  add("/createFolder", {{"Name", big}}, "Name");
  // Asterisks are outside the base64 alphabet, so the data cannot be decoded. The next case sends
  // valid data, leaving the folder as its fault.
  add("/uploadFile", {{"Name", "x"}, {"DataB64", "***"}}, "DataB64");
  add("/uploadFile", {{"Name", "x"}, {"FolderUuid", "garbage"}, {"DataB64", "eA=="}}, "FolderUuid");
  // Each of these four cases spoils one field and keeps the other acceptable, so the named field
  // is not a matter of check order.
  add("/connectAccount", {{"Email", ""}, {"Password", "pw"}}, "Email");
  add("/connectAccount", {{"Email", "not an address"}, {"Password", "pw"}}, "Email");
  add("/connectAccount", {{"Email", "a@example.com"}, {"Password", ""}}, "Password");
  add("/connectAccount", {{"Email", "a@example.com"}, {"Password", big}}, "Password");
  add("/updateAccountPassword", {{"AccountUuid", acc.AccountUUID}, {"Password", ""}}, "Password");
  // A negative index is a valid integer, so decoding accepts it and a bound has to refuse it.
  add("/openAttachment", {{"Uuid", msg.MsgUUID}, {"Index", -1}}, "Index");
  add("/messages", {{"FolderUuid", "INBOX"}, {"Limit", -1}}, "Limit");
  add("/messages", {{"FolderUuid", "INBOX"}, {"Offset", -1}}, "Offset");
  add("/search", {{"Query", "x"}, {"Limit", k2to62}}, "Limit");
  add("/search", {{"Query", big}}, "Query");
  add("/setPurgeSettings", {{"Enabled", true}, {"OlderThanDays", k2to62}}, "OlderThanDays");
  // The text "yes" is not converted to true; the same holds for Confirm of /reset below.
  add("/setPurgeSettings", {{"Enabled", "yes"}}, "Enabled");
  // An absent Confirm and an explicit false are both refused. The third case sends true, which
  // leaves the age as the only fault.
  add("/purgeRun", {{"OlderThanDays", 30}}, "Confirm");
  add("/purgeRun", {{"OlderThanDays", 30}, {"Confirm", false}}, "Confirm");
  add("/purgeRun", {{"OlderThanDays", k2to62}, {"Confirm", true}}, "OlderThanDays");
  add("/reset", {{"Confirm", "yes"}}, "Confirm");
  add("/setRetentionConfig", {{"GraceDays", k2to62}}, "GraceDays");
  // The rule is otherwise acceptable: an age of 30 days is a condition in itself, so only the
  // 100000-byte id, over its limit of 64, is wrong.
  add("/setRetentionRule",
      {{"rule_id", big}, {"name", "n"}, {"enabled", true}, {"max_age_days", 30}}, "rule_id");
  add("/setRetentionRule",
      {{"rule_id", "r1"}, {"name", "n"}, {"enabled", true}, {"max_age_days", k2to62}},
      "max_age_days");
  add("/setRetentionRule",
      {{"rule_id", "r1"}, {"name", big}, {"enabled", true}, {"max_age_days", 30}}, "name");
  add("/deleteRetentionRule", {{"RuleId", big}}, "RuleId");
  // The dots and the slash are outside the characters a rule id may hold, although the length is
  // fine.
  add("/deleteRetentionRule", {{"RuleId", "../x"}}, "RuleId");
  add("/respondDeviceRequest", {{"RequestId", "../x"}, {"Approve", true}}, "RequestId");
  // "abc" would pass as a rule id, but a device request id has a stricter form.
  add("/respondDeviceRequest", {{"RequestId", "abc"}, {"Approve", true}}, "RequestId");
  // Three spaces are not an empty string, yet they must count as a missing phrase.
  add("/recoveryPdf", {{"Phrase", "   "}}, "Phrase");
  add("/recoveryPdf", {{"Phrase", big}}, "Phrase");
  add("/unlock", {{"Email", "a@example.com"}, {"Password", big}}, "Password");
  add("/onboard", {{"Email", "nobody"}, {"Password", "pw"}}, "Email");
  add("/detectProvider", {{"Email", big}}, "Email");
  add("/importMail", {{"Path", big}}, "Path");
  // Three paths that cannot be imported for different reasons: one is relative, one is absolute
  // but does not exist, and one exists but is a device instead of a file or folder.
  add("/importMail", {{"Path", "relative/x.mbox"}}, "Path");
  add("/importMail", {{"Path", "/nonexistent/" + std::string(200, 'y')}}, "Path");
  add("/importMail", {{"Path", "/dev/null"}}, "Path");
  // The path exists in these cases, so the account id is what must be reported.
  for (const auto& id : kBadIDs) {
    // Empty is allowed there: the import then makes an account of its own.
    if (!id.empty()) add("/importMail", {{"Path", "/tmp"}, {"AccountUuid", id}}, "AccountUuid");
  }
  add("/importMail", {{"Path", "/tmp"}, {"AccountUuid", missing}}, "AccountUuid");
  add("/exportMail", {{"AccountUuid", "../x"}}, "AccountUuid");
  add("/exportMail", {{"AccountUuid", missing}}, "AccountUuid");
  add("/exportMail", {{"FolderUuid", big}}, "FolderUuid");
  add("/exportMail", {{"Name", big}}, "Name");
  add("/exportMail", {{"Format", "zip"}}, "Format");
  add("/exportMail", {{"Query", big}}, "Query");
  // A list with one bad entry, then a plain string where a list belongs; both are reported under
  // the list's own name.
  add("/exportMail", {{"Uuids", {"../x"}}}, "Uuids");
  add("/exportMail", {{"Uuids", "one"}}, "Uuids");
  add("/restoreToIMAP", {{"TargetAccountUuid", "../x"}, {"Uuids", {missing}}}, "TargetAccountUuid");
  // This case selects a message, so the unknown target account is its fault. The next two send the
  // same unknown account but must name Uuids and Mailbox, which means that the selection and the
  // text lengths are checked before the account is looked up.
  add("/restoreToIMAP", {{"TargetAccountUuid", missing}, {"Uuids", {missing}}},
      "TargetAccountUuid");
  add("/restoreToIMAP", {{"TargetAccountUuid", missing}}, "Uuids");
  add("/restoreToIMAP", {{"TargetAccountUuid", missing}, {"Mailbox", big}, {"Query", "x"}},
      "Mailbox");

  for (const auto& c : cases) {
    // The trace is cut to 120 characters because a body here can exceed a megabyte.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 120));
    Response r = Raw(c.route, c.body);
    // Stops at the first other status, since the lines below read the reply as an error object.
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j.has_value());
    std::string err = (*j)["error"];
    EXPECT_TRUE(err.starts_with("bad request: ")) << err;
    // Cases about the body as a whole have no field to look for and are held to the prefix only.
    if (!c.field.empty()) {
      EXPECT_THAT(err, ::testing::HasSubstr(c.field));
    }
    // An error that quoted a 100000-byte field would be far over this bound.
    EXPECT_LT(err.size(), 300u) << "the error echoes the input";
  }
  // Compared once, after the last case: a difference shows that something was appended, but not by
  // which request.
  EXPECT_EQ(HighWater(), before);
  // The cases include /reset and /unlock, so this confirms that none of them wiped or locked the
  // archive on the way to its 400.
  EXPECT_EQ(Post("/status")["state"], "unlocked");
}

}  // namespace
}  // namespace vellumark::clientapi
