#include "desktop/internal/clientapi/routes.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/testing.h"

namespace vellumark::clientapi {
namespace {

// Skips a balanced type-argument list `<...>` starting at `at` (an arrow `=>` inside
// does not close it); answers the position after it, or npos when it does not close.
size_t SkipTypeArguments(std::string_view src, size_t at) {
  int depth = 0;
  for (size_t i = at; i < src.size(); ++i) {
    if (src[i] == '<') {
      ++depth;
    } else if (src[i] == '>' && (i == 0 || src[i - 1] != '=')) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The route paths an interface source calls: the first argument of the client's call
// function (`request(...)` or `call(...)`, with or without type arguments) when it is a
// string literal starting with "/", and the keys of the route map type
// (`interface Routes { "/path": ... }` or `type Routes = { ... }`).
std::set<std::string> InterfacePaths(std::string_view src) {
  std::set<std::string> out;
  for (std::string_view fn : {"request", "call"}) {
    for (size_t at = src.find(fn); at != std::string_view::npos; at = src.find(fn, at + 1)) {
      if (at > 0 && IdentChar(src[at - 1])) continue;
      size_t i = at + fn.size();
      if (i < src.size() && src[i] == '<') i = SkipTypeArguments(src, i);
      if (i >= src.size() || src[i] != '(') continue;
      i = src.find_first_not_of(" \t\r\n", i + 1);
      if (i == std::string_view::npos || src[i] != '"' || src.substr(i + 1, 1) != "/") continue;
      size_t end = src.find_first_of("\"?", i + 1);
      if (end != std::string_view::npos) out.emplace(src.substr(i + 1, end - i - 1));
    }
  }
  for (std::string_view head : {"interface Routes", "type Routes"}) {
    size_t at = src.find(head);
    if (at == std::string_view::npos) continue;
    size_t i = src.find('{', at);
    int depth = 0;
    for (; i < src.size(); ++i) {
      char c = src[i];
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) break;
      } else if (c == '"') {
        size_t end = src.find('"', i + 1);
        if (end == std::string_view::npos) break;
        std::string_view key = src.substr(i + 1, end - i - 1);
        size_t next = src.find_first_not_of(" \t\r\n", end + 1);
        if (depth == 1 && key.starts_with("/") && next != std::string_view::npos &&
            src[next] == ':') {
          out.emplace(key);
        }
        i = end;
      }
    }
  }
  return out;
}

TEST(InterfacePaths, ReadsCallsAndTheRouteMapAndNothingElse) {
  struct Case {
    const char* name;
    const char* src;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"plain call", R"(this.request("/status");)", {"/status"}},
      {"type arguments across lines",
       "this.request<{\n  total: Record<string, number>;\n  f: () => void;\n}>(\n  "
       "\"/folderCounts\")",
       {"/folderCounts"}},
      {"typed call", R"(await call<"/x">("/messages", { Uuid: id }))", {"/messages"}},
      {"route map keys, not nested ones",
       "export interface Routes {\n  \"/a\": { req: { \"/nested\": string }; res: Ok };\n"
       "  \"/b\": {\n    req: NoFields;\n  };\n}\nconst x = { \"/c\": 1 };",
       {"/a", "/b"}},
      {"type alias map", "type Routes = { \"/d\": Def };", {"/d"}},
      {"not a call or not a literal",
       R"(requester("/no"); this.request(path); x.recall("/no"); const u = "/favicon?d=";)",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfacePaths(c.src), c.want) << c.name;
}

// Routes the interface reaches by URL rather than through its call function, each with
// the URL prefix it uses.
const std::map<std::string, std::string> kReachedByURL = {
    // An image source of the avatars: the webview loads it as a GET.
    {"/favicon", "\"/favicon?"},
    // A raw body of any size, sent with its parameters in the query.
    {"/uploadFileStream", "\"/uploadFileStream?"},
};

TEST(RouteTable, MatchesTheInterfacesCalls) {
  std::ifstream in(VL_INTERFACE_API_TS);
  ASSERT_TRUE(in) << VL_INTERFACE_API_TS;
  std::stringstream text;
  text << in.rdbuf();
  const std::string src = text.str();
  const std::set<std::string> called = InterfacePaths(src);
  ASSERT_FALSE(called.empty());

  std::set<std::string> table;
  for (const auto& [method, path] : RoutePaths()) {
    EXPECT_TRUE(table.insert(path).second) << "two rows for " << path;
    EXPECT_TRUE(method == "POST" || method == "GET") << path;
  }
  for (const std::string& path : called) {
    EXPECT_TRUE(table.contains(path)) << "the interface calls " << path << ", which has no route";
  }
  for (const std::string& path : table) {
    if (auto it = kReachedByURL.find(path); it != kReachedByURL.end()) {
      EXPECT_NE(src.find(it->second), std::string::npos)
          << path << " is no longer reached by its URL " << it->second;
      continue;
    }
    EXPECT_TRUE(called.contains(path)) << "the interface never calls " << path;
  }
}

}  // namespace
}  // namespace vellumark::clientapi
