// The device's secrets in the desktop's secret store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::keychain {

// Returned (possibly wrapped) when an item does not exist; test with base::Is.
inline constexpr base::Sentinel ErrNotPresent{"keychain: key not present"};

// Named secret values of this installation. Each call is one self-contained operation
// of the store; implementations are safe to call from any thread, but never from the
// GTK main thread (a locked keyring may prompt, and the call blocks until answered).
class Store {
 public:
  virtual ~Store() = default;
  // The value of `name`; ErrNotPresent when there is no such item.
  virtual base::Result<base::Bytes> Get(std::string_view name) = 0;
  // Stores `value` under `name`, replacing an existing item.
  virtual base::Status Set(std::string_view name, base::ByteView value) = 0;
  // Removes `name`; ErrNotPresent when there was no such item.
  virtual base::Status Delete(std::string_view name) = 0;
};

// The freedesktop.org Secret Service over D-Bus (libsecret). Items carry the
// attributes "service" (the service name given here) and "username" (the item name);
// the secret is the standard padded Base64 text of the value.
class OSStore final : public Store {
 public:
  explicit OSStore(std::string service) : service_(std::move(service)) {}
  base::Result<base::Bytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, base::ByteView value) override;
  base::Status Delete(std::string_view name) override;

 private:
  std::string service_;
};

// An in-memory store for tests, with one-shot fault injection.
class MemStore final : public Store {
 public:
  base::Result<base::Bytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, base::ByteView value) override;
  base::Status Delete(std::string_view name) override;

  // The next call of the named operation ("get", "set", "delete") fails with `err`.
  void FailNext(std::string op, base::Error err);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Bytes, std::less<>> items_;
  std::map<std::string, base::Error> faults_;
  std::optional<base::Error> TakeFault(const std::string& op);
};

}  // namespace vellumark::keychain
