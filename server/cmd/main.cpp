// vellumark-server: the archive server. See --help.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/server.h"
#include "server/store.h"

int main(int argc, char** argv) {
  using namespace vellumark;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto opts = server::ParseArgs(args, &help);
  if (help) {
    std::fputs(server::Usage().c_str(), stdout);
    return 0;
  }
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().Text().c_str());
    return 2;
  }
  // Stop cleanly on SIGINT and SIGTERM: block them here (every thread inherits the mask)
  // and wait for one below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto srv = server::Server::Start(*opts);
  if (!srv) {
    base::Logf("%s", srv.error().Text());
    return 1;
  }
  // The store's URL may hold a password: only the body folder is named.
  if (server::IsPostgresURL(opts->Store)) {
    base::Logf("server: listening on %s (PostgreSQL store, bodies %s)", (*srv)->BaseURL(),
               opts->BlobsDir);
  } else {
    base::Logf("server: listening on %s (data %s)", (*srv)->BaseURL(), opts->DataDir);
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  base::Logf("server: stopping (signal %d)", sig);
  (*srv)->Stop();
  return 0;
}
