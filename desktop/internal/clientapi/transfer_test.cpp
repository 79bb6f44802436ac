#include "desktop/internal/clientapi/transfer.h"

#include <gtest/gtest.h>

namespace vellumark::clientapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The rate counts only what this run moved (not a resumed part), the time left follows
// the bytes, or the messages when a transfer counts no bytes, and nothing is guessed in
// the first moment or after the end.
TEST(TransferMeter, RateAndTimeLeft) {
  TransferMeter::Clock::time_point t0{};
  TransferMeter m;
  m.Start("import", 1000, t0);
  m.Update(1000, 11000, 0, 0);
  EXPECT_EQ(m.JSON(t0 + milliseconds(100))["bytesPerSecond"], 0);

  m.Update(3000, 11000, 20, 0);  // 2000 bytes in 2 s since the start
  base::Json j = m.JSON(t0 + seconds(2));
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["kind"], "import");
  EXPECT_EQ(j["bytesPerSecond"], 1000);
  EXPECT_EQ(j["secondsLeft"], 8);
  EXPECT_EQ(j["bytes"], 3000);
  EXPECT_EQ(j["totalBytes"], 11000);
  EXPECT_EQ(j["messages"], 20);

  m.Start("export", 0, t0);
  m.Update(0, 0, 10, 40);  // 10 messages in 5 s: 15 s for the other 30
  j = m.JSON(t0 + seconds(5));
  EXPECT_EQ(j["bytesPerSecond"], 0);
  EXPECT_EQ(j["secondsLeft"], 15);
  EXPECT_EQ(j["totalMessages"], 40);

  m.Finish();
  j = m.JSON(t0 + seconds(6));
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j["secondsLeft"], 0);
  EXPECT_EQ(j["messages"], 10);  // the last figures stay for the report line
}

}  // namespace
}  // namespace vellumark::clientapi
