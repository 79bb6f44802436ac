// A Mailbox that hands every call to another one: the base of the tests' mailboxes that
// inject a fault into one or two operations and leave the rest to the real session.
#pragma once

#include <memory>
#include <utility>

#include "desktop/internal/app/mailbox.h"

namespace vellumark::app::apptest {

// Sends the pure virtual operations, PersonalNamespaces and session() straight to the mailbox it
// owns, with arguments and results unchanged. The remaining operations, such as FetchRaw and
// Append, keep the base class's bodies, which run on whatever session() returns.
class ForwardingMailbox : public Mailbox {
 public:
  // Takes ownership. `inner` must not be null, since no method tests it before calling through it.
  explicit ForwardingMailbox(std::unique_ptr<Mailbox> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<imapclient::ListEntry>> ListMailboxes(const base::Context& c) override {
    return inner_->ListMailboxes(c);
  }
  base::Result<uint32_t> MessageCount(const base::Context& c, std::string_view m) override {
    return inner_->MessageCount(c, m);
  }
  base::Result<imapclient::FetchResult> FetchSince(const base::Context& c, std::string_view m,
                                                   uint32_t v, uint32_t l, int limit,
                                                   int64_t bytes) override {
    return inner_->FetchSince(c, m, v, l, limit, bytes);
  }
  base::Status Logout(const base::Context& c) override { return inner_->Logout(c); }
  base::Result<uint32_t> UIDValidityOf(const base::Context& c, std::string_view m) override {
    return inner_->UIDValidityOf(c, m);
  }
  base::Result<std::pair<uint32_t, bool>> SearchByMessageID(const base::Context& c,
                                                            std::string_view m,
                                                            std::string_view id) override {
    return inner_->SearchByMessageID(c, m, id);
  }
  base::Result<imapclient::MessageIDMapResult> MessageIDMap(const base::Context& c,
                                                            std::string_view m) override {
    return inner_->MessageIDMap(c, m);
  }
  base::Result<std::vector<uint32_t>> PresentUIDs(const base::Context& c, std::string_view m,
                                                  const std::vector<uint32_t>& u) override {
    return inner_->PresentUIDs(c, m, u);
  }
  base::Result<std::vector<uint32_t>> MoveToTrash(const base::Context& c, std::string_view s,
                                                  std::string_view t,
                                                  const std::vector<uint32_t>& u) override {
    return inner_->MoveToTrash(c, s, t, u);
  }
  // The base class has an answer of its own, a single empty prefix, so without this override the
  // inner mailbox's real prefixes would be hidden.
  base::Result<std::vector<imapclient::NamespacePrefix>> PersonalNamespaces(
      const base::Context& c) override {
    return inner_->PersonalNamespaces(c);
  }
  // The base class's Append, FetchRaw and the like work through this. They use the inner mailbox's
  // session directly, not its overrides of those methods. When it is null they fail, except
  // AppendMany, which gives false, and HierarchySeparator, which gives '/'.
  imapclient::Session* session() override { return inner_->session(); }

 protected:
  // For a derived class that overrides an operation and still needs the real one.
  Mailbox& inner() { return *inner_; }

 private:
  std::unique_ptr<Mailbox> inner_;
};

}  // namespace vellumark::app::apptest
