// The program's IMAP side of archiving: a Mailbox over an imapclient session, the
// implicit-TLS connector and the auto-detector.
#include "desktop/internal/app/mailbox.h"

#include <utility>

#include "base/format.h"
#include "desktop/internal/imapclient/discover.h"

namespace vellumark::app {

namespace {

// Adapts a logged-in IMAP session to the Mailbox interface and supplies the two functions that
// open one. The connector turns host, port and credentials into a Mailbox that owns its session;
// the auto-detector tries an address and password, closes the session it got and returns just the
// host and port, which have the form the connector takes. The adapter holds no state besides the
// session, so mailbox arguments, limits and errors pass through unchanged.
class sessionMailbox final : public Mailbox {
 public:
  // Takes sole ownership. The pointer must not be null, since the forwarding methods dereference
  // it without a check.
  explicit sessionMailbox(std::unique_ptr<imapclient::Session> s) : s_(std::move(s)) {}

  base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(
      const base::Context& ctx) override {
    return s_->ListMailboxEntries(ctx);
  }
  base::Result<uint32_t> MessageCount(const base::Context& ctx, std::string_view mailbox) override {
    return s_->MessageCount(ctx, mailbox);
  }
  base::Result<imapclient::FetchResult> FetchSince(const base::Context& ctx,
                                                   std::string_view mailbox, uint32_t uid_validity,
                                                   uint32_t last_uid, int limit,
                                                   int64_t max_bytes) override {
    return s_->FetchSince(ctx, mailbox, uid_validity, last_uid, limit, max_bytes);
  }
  base::Status Logout(const base::Context& ctx) override { return s_->Logout(ctx); }
  base::Result<uint32_t> UIDValidityOf(const base::Context& ctx,
                                       std::string_view mailbox) override {
    return s_->UIDValidityOf(ctx, mailbox);
  }
  base::Result<std::pair<uint32_t, bool>> SearchByMessageID(const base::Context& ctx,
                                                            std::string_view mailbox,
                                                            std::string_view message_id) override {
    return s_->SearchByMessageID(ctx, mailbox, message_id);
  }
  base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context& ctx,
                                                            std::string_view mailbox) override {
    return s_->MessageIDMap(ctx, mailbox);
  }
  base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context& ctx,
                                                  std::string_view mailbox,
                                                  const std::vector<uint32_t>& uids) override {
    return s_->PresentUIDs(ctx, mailbox, uids);
  }
  base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context& ctx, std::string_view source,
                                                  std::string_view trash,
                                                  const std::vector<uint32_t>& uids) override {
    return s_->MoveToTrash(ctx, source, trash, uids);
  }
  base::Result<std::vector<imapclient::NamespacePrefix>> PersonalNamespaces(
      const base::Context& ctx) override {
    return s_->PersonalNamespaces(ctx);
  }
  // A borrowed pointer: the Mailbox keeps ownership, so it must not be deleted or used after the
  // Mailbox is destroyed.
  imapclient::Session* session() override { return s_.get(); }

 private:
  std::unique_ptr<imapclient::Session> s_;
};

}  // namespace

std::unique_ptr<Mailbox> SessionMailbox(std::unique_ptr<imapclient::Session> session) {
  return std::make_unique<sessionMailbox>(std::move(session));
}

Connector IMAPConnector() {
  return [](const base::Context& ctx, const std::string& host, int port, std::string_view user,
            std::string_view password) -> base::Result<std::unique_ptr<Mailbox>> {
    // A failed connect returns its error from here, so a Mailbox is built only around a session
    // that was opened.
    auto s = VL_TRY(imapclient::Connect(ctx, host, port, user, password));
    return SessionMailbox(std::move(s));
  };
}

AutoDetect IMAPAutoDetect() {
  return [](const base::Context& ctx, std::string_view address,
            std::string_view password) -> base::Result<std::pair<std::string, int>> {
    // Detection makes a real connection with the given password, not just a lookup of server
    // names.
    auto r = imapclient::AutoConnect(ctx, address, password);
    // The failure is a wrapper around the error; only the inner error is passed on.
    if (!r) return base::Fail(std::move(r.error().error));
    (void)r->session->Logout(ctx);
    // Checked after the logout, so a rejected server's session is ended too. The returned pair has
    // no field for the security mode, so a STARTTLS server must fail here: its host and port alone
    // would look like a TLS one's.
    if (r->server.Security != imapclient::kSecurityTLS) {
      return base::Fail(base::Errorf("the server at %s uses STARTTLS, which isn't supported yet",
                                     r->server.Host));
    }
    // The strings are copied out because the detection result, session included, is destroyed on
    // return.
    return std::pair<std::string, int>{r->server.Host, r->server.Port};
  };
}

}  // namespace vellumark::app
