// What tells archived messages apart: a digest of a message's content with the header
// fields that mail servers add on their own (delivery trace, mbox bookkeeping, label
// lists) left out, so that the copies of one message in several mailboxes, or the same
// message fetched again after its mailbox was renumbered, give the same digest, and two
// different messages that share a Message-ID do not.
//
// A message's id is decided from what the archive holds:
//   - with a Message-ID M: DeriveMessageUUID(account, M) unless an archived message
//     already has that id with other content; then DeriveMessageUUID(account,
//     M + "\n" + "sha256:" + digest) (a Message-ID never holds a line break);
//   - without one: the id of an archived message of the account without a Message-ID
//     and with the same digest, else DeriveMessageUUID(account, "sha256:" + digest).
// Every device applies the same records, so every device decides the same way
// (`Identities`, which archiving and importing share; provider purge uses its archived
// digests to prove a provider's message is the archived one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

struct ContentDigest {
  std::string Hex;   // lower-case SHA-256 of the normalised content (64 characters)
  int64_t Size = 0;  // bytes of the normalised content
  bool operator==(const ContentDigest&) const = default;
};

// The digest of a raw RFC 5322 message: line ends read as LF, a leading mbox "From "
// line and the server-added header fields (Received, Return-Path, Delivered-To,
// X-Original-To, Status, X-Status, X-Keywords, X-UID, X-IMAP, X-IMAPbase,
// X-Mozilla-Status, X-Mozilla-Status2, X-Gmail-Labels, X-GM-THRID, X-GM-MSGID,
// X-GM-LABELS, Content-Length, Lines) left out, trailing empty lines of the body
// dropped. Pure; any thread.
ContentDigest DigestMessage(base::ByteView raw);

// Whether the header field name is one the digest leaves out (any letter case).
bool ServerAddedField(std::string_view name);

// The identity texts handed to DeriveMessageUUID.
std::string TwinIdentity(std::string_view message_id, const ContentDigest& d);
std::string DigestIdentity(const ContentDigest& d);

// Decisions of the current batch not yet in the state database: Message-ID → (digest,
// id), and digest → id for messages without one. While a batch is decided before the one
// ahead of it is applied, `earlier` holds the decisions of that one, which count as this
// batch's own.
struct BatchIdentities {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> byMessageID;
  std::map<std::string, std::string> byDigest;
  const BatchIdentities* earlier = nullptr;
};

// Decides the ids of fetched or imported messages from what the archive holds, by the
// rules above. Thread safety: no lock of its own; the database and fetcher are safe
// from any thread, and a batch's decisions belong to one caller.
class Identities {
 public:
  struct Config {
    statedb::DB* Store = nullptr;      // required; not owned
    ObjectFetcher* Objects = nullptr;  // optional: archived copies are then not read
  };
  // `cipher` opens archived copies; `msg_overhead` is the sealed size of a message minus
  // its plaintext size. The cipher and the config's pointers must outlive this.
  Identities(Config config, const crypto::ObjectCipher& cipher, size_t msg_overhead)
      : cfg_(config), cipher_(cipher), msg_overhead_(msg_overhead) {}
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  // The id of a fetched message; `*archived` tells whether the state database already
  // holds that message (then it is not pushed again).
  base::Result<std::string> MessageUUID(const base::Context& ctx, const std::string& account,
                                        const std::string& message_id, const ContentDigest& digest,
                                        int64_t raw_size, BatchIdentities& batch, bool* archived);
  // The content digest of an archived message, from the state database or, for one
  // recorded without it, from its archived object (then kept on the device). nullopt
  // when it cannot be known here (no object fetcher).
  base::Result<std::optional<ContentDigest>> ArchivedDigest(const base::Context& ctx,
                                                            const std::string& msg_uuid,
                                                            const std::string& known_hex,
                                                            int64_t known_size);

 private:
  Config cfg_;
  const crypto::ObjectCipher& cipher_;
  size_t msg_overhead_;
};

}  // namespace vellumark::app
