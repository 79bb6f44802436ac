/*
 * Checks the configuration, turns the key into an object cipher and a message reader, and builds
 * the parts of the app around them. The parts receive references to one another and to the shared
 * cipher, so the order in which the members are declared matters.
 */
#include "desktop/internal/app/app.h"

#include <utility>

#include "base/format.h"
#include "base/uuid.h"

namespace vellumark::app {

namespace {

// Every sealed message has the same header length for ids of the same length (UUIDs).
size_t SealedOverhead(const crypto::ObjectCipher& cipher) {
  // With an empty plaintext, the sealed size is all overhead.
  auto empty = cipher.Seal(crypto::kKindMsg, base::NewUUID(), {});
  return empty ? empty->size() : 0;
}

}  // namespace

base::Result<std::unique_ptr<App>> App::New(Config config) {
  if (config.Engine == nullptr) return base::Fail(base::Error::New("app: no sync engine"));
  if (config.Store == nullptr) return base::Fail(base::Error::New("app: no state database"));
  if (!config.Connect) return base::Fail(base::Error::New("app: no IMAP connector"));
  // Zero or negative limits mean the defaults.
  if (config.BatchLimit <= 0) config.BatchLimit = kBatchLimit;
  if (config.BatchBytes <= 0) config.BatchBytes = kBatchBytes;
  auto cipher = crypto::ObjectCipher::New(config.ADK);
  auto reader = MessageReader::New(config.Objects, config.ADK, config.Store);
  // Wiped only after both the cipher and the reader are made from it, and before their results are
  // checked, so a failure of either also leaves no key in this config.
  base::Wipe(config.ADK);
  if (!cipher) return base::Fail(base::Errorf("app: %w", cipher.error()));
  if (!reader) return base::Fail(base::Errorf("app: %w", reader.error()));
  return std::unique_ptr<App>(new App(config, std::move(*cipher), std::move(*reader)));
}

// Members are built in the order of their declaration, not of this list: cipher_ must precede
// msg_overhead_, which seals with it, and roles_, built by default, must precede archiver_ and
// provider_purge_, which share it.
App::App(const Config& c, crypto::ObjectCipher cipher, std::unique_ptr<MessageReader> reader)
    : cipher_(std::move(cipher)),
      msg_overhead_(SealedOverhead(cipher_)),
      reader_(std::move(reader)),
      identities_({c.Store, c.Objects}, cipher_, msg_overhead_),
      accounts_({c.Engine, c.Store, c.Connect, c.Detect, c.OAuthProviders, c.TokenConnect,
                 c.OAuthEndpoints},
                cipher_),
      archiver_({c.DeviceID, c.Engine, c.Store, c.Progress, c.BatchLimit, c.BatchBytes,
                 c.MailboxAttempts, c.RetryWait},
                accounts_, msg_overhead_, identities_, roles_),
      bin_({c.Engine, c.Store, c.Remover, c.Progress}),
      provider_purge_({c.Store, c.Server}, accounts_, identities_, roles_),
      exporter_({c.Store}, *reader_),
      restorer_({c.Store}, accounts_, exporter_, *reader_),
      text_index_({c.Store}, *reader_) {}

}  // namespace vellumark::app
