// The IMAP side of the parts that talk to the provider (archiving and provider purge):
// the operations they need of a mail server, how they connect, and the program's
// implementation over imapclient (mailbox.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/imapclient/session.h"

namespace vellumark::app {

// The IMAP operations archiving needs (an `imapclient::Session` in the program). One
// caller at a time.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // Every mailbox of the account with its LIST attributes, in the server's order.
  virtual base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(
      const base::Context& ctx) = 0;
  virtual base::Result<uint32_t> MessageCount(const base::Context& ctx,
                                              std::string_view mailbox) = 0;
  // The next messages above `last_uid` (all when `uid_validity` is 0 or no longer the
  // server's), at most `limit` of them and, beyond the first, at most `max_bytes`
  // together.
  virtual base::Result<imapclient::FetchResult> FetchSince(const base::Context& ctx,
                                                           std::string_view mailbox,
                                                           uint32_t uid_validity, uint32_t last_uid,
                                                           int limit, int64_t max_bytes) = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  // What provider purge needs (read-only but for MoveToTrash), as imapclient::Session
  // offers them.
  virtual base::Result<uint32_t> UIDValidityOf(const base::Context& ctx,
                                               std::string_view mailbox) = 0;
  virtual base::Result<std::pair<uint32_t, bool>> SearchByMessageID(
      const base::Context& ctx, std::string_view mailbox, std::string_view message_id) = 0;
  virtual base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context& ctx,
                                                                    std::string_view mailbox) = 0;
  virtual base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context& ctx,
                                                          std::string_view mailbox,
                                                          const std::vector<uint32_t>& uids) = 0;
  // Returns the UIDs moved (those the mailbox still held).
  virtual base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context& ctx,
                                                          std::string_view source,
                                                          std::string_view trash,
                                                          const std::vector<uint32_t>& uids) = 0;
  // The personal namespace's prefixes; one empty prefix for a server without namespaces.
  virtual base::Result<std::vector<imapclient::NamespacePrefix>> PersonalNamespaces(
      const base::Context&) {
    return std::vector<imapclient::NamespacePrefix>{{}};
  }
  // The session behind it, for operations this interface does not offer; may be null.
  virtual imapclient::Session* session() { return nullptr; }
  // Every UID the mailbox holds, read-only (the completeness check).
  virtual base::Result<imapclient::MailboxUIDsResult> MailboxUIDs(const base::Context& ctx,
                                                                  std::string_view mailbox) {
    if (auto* s = session()) return s->MailboxUIDs(ctx, mailbox);
    return base::Fail(base::Error::New("app: listing a mailbox's UIDs is not available"));
  }
  // The raw bytes of a few messages, read-only (provider purge's proof of identity).
  virtual base::Result<std::map<uint32_t, base::Bytes>> FetchRaw(
      const base::Context& ctx, std::string_view mailbox, const std::vector<uint32_t>& uids) {
    if (auto* s = session()) return s->FetchRaw(ctx, mailbox, uids);
    return base::Fail(base::Error::New("app: fetching messages by UID is not available"));
  }
  // Writing a mailbox, for restores (imapclient::Session's operations of the same names).
  virtual base::Result<std::vector<imapclient::StoredMessage>> StoredMessages(
      const base::Context& ctx, std::string_view mailbox) {
    if (auto* s = session()) return s->StoredMessages(ctx, mailbox);
    return base::Fail(base::Error::New("app: listing a mailbox is not available"));
  }
  virtual base::Result<uint32_t> Append(const base::Context& ctx, std::string_view mailbox,
                                        std::string_view flags, int64_t internal_date,
                                        std::string_view raw) {
    if (auto* s = session()) return s->Append(ctx, mailbox, flags, internal_date, raw);
    return base::Fail(base::Error::New("app: appending is not available"));
  }
  // false when the server cannot take several messages in one command.
  virtual base::Result<bool> AppendMany(const base::Context& ctx, std::string_view mailbox,
                                        std::span<const imapclient::AppendMessage> messages) {
    if (auto* s = session()) return s->AppendMany(ctx, mailbox, messages);
    return false;
  }
  virtual base::Status CreateMailbox(const base::Context& ctx, std::string_view mailbox) {
    if (auto* s = session()) return s->CreateMailbox(ctx, mailbox);
    return base::Fail(base::Error::New("app: creating a mailbox is not available"));
  }
  virtual base::Result<char> HierarchySeparator(const base::Context& ctx) {
    if (auto* s = session()) return s->HierarchySeparator(ctx);
    return '/';
  }
};

// Connects and logs in to a known server (implicit TLS in the program).
using Connector = std::function<base::Result<std::unique_ptr<Mailbox>>(
    const base::Context& ctx, const std::string& host, int port, std::string_view user,
    std::string_view password)>;

// Finds a working server for an address (logging in to it) and returns its host and
// port. Rejected credentials wrap imapclient::ErrAuthFailed.
using AutoDetect = std::function<base::Result<std::pair<std::string, int>>(
    const base::Context& ctx, std::string_view address, std::string_view password)>;

// The program's connector and auto-detector over imapclient (implicit TLS only; a
// server found with STARTTLS is refused).
Connector IMAPConnector();
AutoDetect IMAPAutoDetect();
// A Mailbox over a logged-in session.
std::unique_ptr<Mailbox> SessionMailbox(std::unique_ptr<imapclient::Session> session);

}  // namespace vellumark::app
