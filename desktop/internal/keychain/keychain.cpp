/*
 * Keeps named binary secrets either in the desktop's Secret Service through libsecret or in a map
 * guarded by a mutex. The libsecret side stores text, so values are Base64-encoded on the way in
 * and decoded on the way out, and library errors come back with the operation and item name in
 * front. Both stores report a missing item as ErrNotPresent, so callers can test for it in one
 * way. The in-memory side looks for a pending fault before it touches its items, so an injected
 * failure leaves them unchanged.
 */
#include "desktop/internal/keychain/keychain.h"

#include <libsecret/secret.h>

#include "base/format.h"

namespace vellumark::keychain {
namespace {

const SecretSchema* Schema() {
  // DONT_MATCH_NAME: items are found by their two attributes only, whatever schema
  // name another writer used.
  static const SecretSchema schema = {
      "net.vellumark.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Consumes `error`: it is freed here, so the caller must not use it again. Null is accepted
// because Set also comes here when the store call returns false without an error.
base::Error TakeGError(GError* error) {
  base::Error err = base::Error::New(error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return err;
}

}  // namespace

base::Result<base::Bytes> OSStore::Get(std::string_view name) {
  std::string item(name);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "service",
                                              service_.c_str(), "username", item.c_str(), nullptr);
  // A null result stands for both a failed lookup and no match, so the error has to be tested
  // first.
  if (error != nullptr) {
    return base::Fail(base::Errorf("keychain: get %q: %w", item, TakeGError(error)));
  }
  if (secret == nullptr) return base::Fail(ErrNotPresent);
  // The text is copied so that the library's buffer can be released before decoding, which may
  // fail and return early.
  std::string text(secret);
  secret_password_free(secret);
  auto value = base::Base64Decode(text);
  if (!value) {
    return base::Fail(
        base::Errorf("keychain: stored value for %q is corrupt: %w", item, value.error()));
  }
  return std::move(*value);
}

base::Status OSStore::Set(std::string_view name, base::ByteView value) {
  std::string item(name);
  std::string text = base::Base64Encode(value);
  std::string label = service_ + ": " + item;
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           text.c_str(), nullptr, &error, "service",
                                           service_.c_str(), "username", item.c_str(), nullptr);
  // The Base64 text of a secret is a secret too.
  volatile char* p = text.data();
  // Writing through a volatile pointer keeps the compiler from dropping the loop as dead stores.
  // It runs before the result check, so a failed store clears the text as well.
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  if (!ok || error != nullptr) {
    return base::Fail(base::Errorf("keychain: set %q: %w", item, TakeGError(error)));
  }
  return base::Ok();
}

base::Status OSStore::Delete(std::string_view name) {
  std::string item(name);
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(
      Schema(), nullptr, &error, "service", service_.c_str(), "username", item.c_str(), nullptr);
  if (error != nullptr) {
    return base::Fail(base::Errorf("keychain: delete %q: %w", item, TakeGError(error)));
  }
  // False without an error means that no item matched.
  if (!removed) return base::Fail(ErrNotPresent);
  return base::Ok();
}

// The caller must hold mu_; locking it again here would deadlock. Erasing the entry makes each
// fault fire once.
std::optional<base::Error> MemStore::TakeFault(const std::string& op) {
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  base::Error err = it->second;
  faults_.erase(it);
  return err;
}

base::Result<base::Bytes> MemStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto fault = TakeFault("get")) return base::Fail(*fault);
  auto it = items_.find(name);
  if (it == items_.end()) return base::Fail(ErrNotPresent);
  return it->second;
}

base::Status MemStore::Set(std::string_view name, base::ByteView value) {
  std::lock_guard lock(mu_);
  if (auto fault = TakeFault("set")) return base::Fail(*fault);
  items_.insert_or_assign(std::string(name), base::Bytes(value.begin(), value.end()));
  return base::Ok();
}

base::Status MemStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto fault = TakeFault("delete")) return base::Fail(*fault);
  auto it = items_.find(name);
  if (it == items_.end()) return base::Fail(ErrNotPresent);
  items_.erase(it);
  return base::Ok();
}

void MemStore::FailNext(std::string op, base::Error err) {
  std::lock_guard lock(mu_);
  // A second fault for the same operation replaces the first; they do not queue up.
  faults_.insert_or_assign(std::move(op), std::move(err));
}

size_t MemStore::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace vellumark::keychain
