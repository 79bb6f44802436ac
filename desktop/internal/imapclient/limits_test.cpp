// Provider limits are recognised whatever the command, so a run can stop gracefully.
#include "base/testing.h"
#include "desktop/internal/imapclient/client.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::imapclient {
namespace {

// The code goes only into the ServerError detail, not into the message text, so a case with a code
// shows whether Classify reads the detail.
base::Error Reply(std::string status, std::string code, std::string text) {
  return base::Error::WithDetail(ServerError{"UID FETCH", status, code, text},
                                 "imap: UID FETCH: " + status + " " + text);
}

// A limit can be known from the reply code, from the text when the code is empty, or from the text
// of a BYE, which has no ServerError here. A BYE for idleness and a dropped connection must not
// count, or a run would stop as if limited.
TEST(Classify, ProviderLimitsAndOtherRefusals) {
  const struct {
    const char* name;
    base::Error err;
    bool limit;
  } kCases[] = {
      {"over quota", Reply("NO", "OVERQUOTA", "Quota exceeded"), true},
      {"limit", Reply("NO", "LIMIT", "Bandwidth limit reached"), true},
      {"unavailable", Reply("NO", "UNAVAILABLE", "Try again later"), true},
      {"throttled code", Reply("NO", "THROTTLED", "Slow down"), true},
      {"throttling text", Reply("NO", "", "Account exceeded command or bandwidth limits"), true},
      {"BYE naming a limit",
       base::Error::New("imap: server closed the connection (BYE [UNAVAILABLE] Temporary "
                        "System Error): EOF"),
       true},
      {"BYE for idleness", base::Error::New("imap: server closed the connection (BYE idle): EOF"),
       false},
      {"other NO", Reply("NO", "", "Message not found"), false},
      {"BAD syntax", Reply("BAD", "", "Command syntax error"), false},
      {"dropped connection", base::Error::New("imap: read: connection reset by peer"), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(base::Is(Classify(c.err), ErrProviderLimit), c.limit) << c.name;
  }
  // Classify also sorts out other refusals: TRYCREATE means the mailbox does not exist.
  EXPECT_TRUE(base::Is(Classify(Reply("NO", "TRYCREATE", "no such mailbox")), ErrMailboxNotFound));
}

}  // namespace
}  // namespace vellumark::imapclient
