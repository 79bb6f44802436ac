// The detector against scripted services on loopback: what it asks, what it accepts
// from each reply, and that every failure ends in "en".
#include "desktop/internal/locale/locale.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/testing.h"
#include "desktop/internal/locale/server_testing.h"

namespace vellumark::locale {
namespace {

using base::testing::ErrorText;
using testing::Reply;
using testing::ScriptedServer;

// One exchange with the two services and what both public methods must make of it. `wantPaths`
// holds the requests of a single detection in order; "/echo" alone means that no lookup may
// follow.
struct Case {
  const char* name;
  Reply echo;
  Reply lookup;            // served at /lookup/203.0.113.7 unless `lookupPath` says otherwise
  const char* lookupPath;  // nullptr: "/lookup/203.0.113.7"
  const char* base;        // lookup base after the server's URL
  const char* want;        // Detect's answer
  const char* wantCode;    // CountryCode's value, or its error text after "error: "
  std::vector<std::string> wantPaths;
};

TEST(Detect, RepliesOfTheTwoServices) {
  // 60 blanks and the first four characters of the address fill the 64 bytes that are read of an
  // echo, so "203." is all that is left after trimming.
  const std::string pad(60, ' ');
  // Some rows depend on exact sizes or forms. The padded lookup reply has 8 bytes before its 4090
  // "x" characters, 4098 in all, so a cut at 4096 falls inside the string and the JSON is
  // incomplete. The IPv6 row expects the address in the path as it was echoed, with upper case and
  // leading zeros kept. The rows with status 503 and 429 carry usable bodies, which shows that the
  // status alone decides. A numeric code gives an empty code, not an error.
  const Case cases[] = {
      {"trimmed echo, bare address in the path",
       {200, "  203.0.113.7\n"},
       {200, R"({"country_code":"RO","country":"Romania"})"},
       nullptr,
       "/lookup",
       "ro",
       "RO",
       {"/echo", "/lookup/203.0.113.7"}},
      {"lower-case code with blanks",
       {200, "203.0.113.7"},
       {200, R"({"country_code":"  ro \t"})"},
       nullptr,
       "/lookup",
       "ro",
       "ro",
       {"/echo", "/lookup/203.0.113.7"}},
      {"another country",
       {200, "203.0.113.7"},
       {200, R"({"country_code":"DE"})"},
       nullptr,
       "/lookup",
       "en",
       "DE",
       {"/echo", "/lookup/203.0.113.7"}},
      {"a code that only starts like RO",
       {200, "203.0.113.7"},
       {200, R"({"country_code":"ROU"})"},
       nullptr,
       "/lookup",
       "en",
       "ROU",
       {"/echo", "/lookup/203.0.113.7"}},
      {"trailing slashes of the base",
       {200, "203.0.113.7"},
       {200, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup///",
       "ro",
       "RO",
       {"/echo", "/lookup/203.0.113.7"}},
      {"IPv6 address passed on as echoed",
       {200, "2001:DB8::0001\r\n"},
       {200, R"({"country_code":"RO"})"},
       "/lookup/2001:DB8::0001",
       "/lookup",
       "ro",
       "RO",
       {"/echo", "/lookup/2001:DB8::0001"}},
      {"one JSON value, the rest ignored",
       {200, "203.0.113.7"},
       {200, R"({"country_code":"RO"} and more)"},
       nullptr,
       "/lookup",
       "ro",
       "RO",
       {"/echo", "/lookup/203.0.113.7"}},
      {"echo unavailable: no lookup",
       {503, "203.0.113.7"},
       {200, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       "error: locale: ip echo status 503",
       {"/echo"}},
      {"echo cut at 64 bytes",
       {200, pad + "203.0.113.7"},
       {200, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       R"(error: locale: echoed value "203." is not an IP)",
       {"/echo"}},
      {"echo not an address",
       {200, "<html>\x01</html>"},
       {200, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       R"(error: locale: echoed value "<html>\x01</html>" is not an IP)",
       {"/echo"}},
      {"address with a leading zero",
       {200, "203.0.113.07"},
       {200, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       R"(error: locale: echoed value "203.0.113.07" is not an IP)",
       {"/echo"}},
      {"lookup status",
       {200, "203.0.113.7"},
       {429, R"({"country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       "error: locale: country lookup status 429",
       {"/echo", "/lookup/203.0.113.7"}},
      {"lookup not JSON",
       {200, "203.0.113.7"},
       {200, "RO"},
       nullptr,
       "/lookup",
       "en",
       "error: locale: country lookup reply is not JSON",
       {"/echo", "/lookup/203.0.113.7"}},
      {"lookup read up to 4096 bytes only",
       {200, "203.0.113.7"},
       {200, R"({"pad":")" + std::string(4090, 'x') + R"(","country_code":"RO"})"},
       nullptr,
       "/lookup",
       "en",
       "error: locale: country lookup reply is not JSON",
       {"/echo", "/lookup/203.0.113.7"}},
      {"code of the wrong type",
       {200, "203.0.113.7"},
       {200, R"({"country_code":40})"},
       nullptr,
       "/lookup",
       "en",
       "",
       {"/echo", "/lookup/203.0.113.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so the recorded paths hold that row's requests only.
    ScriptedServer srv;
    srv.Set("/echo", c.echo);
    srv.Set(c.lookupPath ? c.lookupPath : "/lookup/203.0.113.7", c.lookup);
    auto d = Detector::New({srv.URL() + "/echo", srv.URL() + c.base});
    auto code = d->CountryCode(base::Context::Background());
    // Folds value and error into one string, so a single field of the table can state either
    // outcome.
    std::string got = code ? *code : "error: " + code.error().Text();
    EXPECT_EQ(got, c.wantCode);
    EXPECT_EQ(d->Detect(base::Context::Background()), c.want);
    // Detect asked the same as CountryCode did.
    std::vector<std::string> twice = c.wantPaths;
    // Two detections have run, so the list is expected twice over: a row with "/echo" alone
    // expects "/echo", "/echo". A result cached between the calls would fail here.
    twice.insert(twice.end(), c.wantPaths.begin(), c.wantPaths.end());
    EXPECT_EQ(srv.Paths(), twice);
  }
}

// Covers the ways in which no reply arrives: a time-out at either request, a cancelled caller, a
// closed port and an empty address.
TEST(Detect, UnansweredRequestsEndInEnglish) {
  ScriptedServer srv;
  srv.Set("/echo", {200, "203.0.113.7"});
  srv.Set("/hang", {200, "", true});
  // With "/hang" as the echo address the first request stalls; with "/echo" the address arrives
  // and this lookup stalls instead.
  srv.Set("/lookup/203.0.113.7", {200, "", true});

  // A service that never answers is given up after the time-out, at either step.
  for (auto [echo, base] : {std::pair{"/hang", "/lookup"}, std::pair{"/echo", "/lookup"}}) {
    // The 300 ms apply to each request. A pass makes two detections that each stall once, so it
    // waits for roughly 600 ms.
    auto d = Detector::New({srv.URL() + echo, srv.URL() + base, std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    auto code = d->CountryCode(base::Context::Background());
    EXPECT_THAT(ErrorText(code), ::testing::HasSubstr("context deadline exceeded"));
    EXPECT_EQ(d->Detect(base::Context::Background()), "en");
    // Far below what an unbounded wait would take; no tighter claim than that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }

  // The caller's context ends the wait too.
  auto d = Detector::New({srv.URL() + "/hang", srv.URL() + "/lookup"});
  // This detector keeps the default time-out of 6 seconds, so the cancellation after 200 ms comes
  // well before it. The error text checked below tells the two apart.
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto code = d->CountryCode(ctx);
  // The thread uses `ctx` by reference and must be joined before either is destroyed; destroying a
  // joinable std::thread would end the program.
  canceller.join();
  EXPECT_THAT(ErrorText(code), ::testing::HasSubstr("context canceled"));
  // The context is already cancelled when this call starts, and the answer must still be "en".
  EXPECT_EQ(d->Detect(ctx), "en");

  // Nothing listening, and no address at all.
  std::string closed;
  {
    // The server lives for this block only. Its URL is kept, so the requests below go to a port
    // that was real but has been given up by the destructor.
    ScriptedServer gone;
    closed = gone.URL();
  }
  EXPECT_EQ(Detector::New({closed + "/echo", closed})->Detect(base::Context::Background()), "en");
  // Default options leave the echo address empty, so no message can be built from it and get fails
  // before anything is sent.
  EXPECT_EQ(Detector::New({})->Detect(base::Context::Background()), "en");
}

}  // namespace
}  // namespace vellumark::locale
