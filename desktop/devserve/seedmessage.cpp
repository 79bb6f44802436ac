// vellumark-seedmessage FILE
//
// Archives one message into an existing installation, for browser tests that need mail
// in the archive without a mail server: with VL_SERVER and VL_KEYCHAIN of an unlocked
// installation (its device secrets in the secret store), it unlocks the archive on a
// state database of its own, pushes the RFC 5322 message read from FILE into the
// folder "INBOX" of the account "seed-account", and prints the message's UUID. The
// installation's program learns of it from the server's event stream.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/bytes.h"
#include "base/json.h"
#include "base/uuid.h"
#include "desktop/internal/clientapi/service.h"
#include "desktop/internal/keychain/keychain.h"
#include "desktop/internal/sync/engine.h"

using namespace vellumark;

int main(int argc, char** argv) {
  const char* server = std::getenv("VL_SERVER");
  const char* keychain_name = std::getenv("VL_KEYCHAIN");
  if (argc != 2 || server == nullptr || keychain_name == nullptr) {
    std::fprintf(stderr, "usage: VL_SERVER=... VL_KEYCHAIN=... vellumark-seedmessage FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "vellumark-seedmessage: cannot read %s\n", argv[1]);
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("vl-seed-" + base::NewUUID());
  std::filesystem::create_directories(dir);
  int rc = 1;
  {
    auto client = cloudapi::Client::New(server);
    auto db = statedb::DB::Open((dir / "state.db").string());
    if (!client || !db) {
      std::fprintf(stderr, "vellumark-seedmessage: set-up failed\n");
    } else {
      keychain::OSStore ks(keychain_name);
      clientapi::ServiceConfig cfg;
      cfg.Client = client->get();
      cfg.DB = db->get();
      cfg.Keychain = &ks;
      cfg.ServerURL = server;
      auto svc = clientapi::Service::New(cfg);
      clientapi::Request status;
      status.method = "POST";
      status.path = "/status";
      status.body = "{}";
      svc->Handler()(status);
      auto engine = svc->engine();
      const base::Context ctx = base::Context::Background();
      if (!engine) {
        std::fprintf(stderr, "vellumark-seedmessage: the installation did not unlock\n");
      } else if (auto pulled = engine->PullAndApply(ctx); !pulled) {
        std::fprintf(stderr, "vellumark-seedmessage: %s\n", pulled.error().Text().c_str());
      } else {
        std::string id = base::NewUUID();
        base::Json payload = {{"msg_uuid", id},
                              {"account_uuid", "seed-account"},
                              {"folder_uuid", "INBOX"},
                              {"subject", "Seeded message"},
                              {"sender", "seed@example.com"},
                              {"snippet", ""},
                              {"sent_at", 0},
                              {"size_ciphertext", raw.size()},
                              {"has_attachment", false}};
        auto pushed =
            engine->PushMessage(ctx, {id, base::ToBytes(raw), base::ToBytes(payload.dump())});
        if (!pushed) {
          std::fprintf(stderr, "vellumark-seedmessage: %s\n", pushed.error().Text().c_str());
        } else {
          std::printf("%s\n", id.c_str());
          rc = 0;
        }
      }
      svc->Shutdown();
    }
    if (db && *db) (void)(*db)->Close();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
