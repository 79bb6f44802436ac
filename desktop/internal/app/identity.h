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
// Every device applies the same records, so every device decides the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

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

}  // namespace vellumark::app
