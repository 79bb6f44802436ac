// The test authorization server as a program, for tests that run the desktop program
// as a separate process (and for the private Dovecot's token introspection):
//   vellumark-test-authserver [--port N] [--lifetime SECONDS] [--client-id ID]
//                             [--tenant DOMAIN]...
// Prints "listening on <base URL>" and serves on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "desktop/internal/oauth/authserver_testing.h"

int main(int argc, char** argv) {
  vellumark::oauth::testing::AuthServerOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") {
      o.port = std::atoi(argv[i + 1]);
    } else if (k == "--lifetime") {
      o.accessLifetime = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else if (k == "--client-id") {
      o.clientId = argv[i + 1];
    } else if (k == "--tenant") {
      o.tenants.push_back(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts
  auto s = vellumark::oauth::testing::AuthServer::Start(o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*s)->BaseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
