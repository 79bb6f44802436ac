// Existence checks of request fields: a change that names a missing object would append
// a record that changes nothing.
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"

namespace vellumark::clientapi {

namespace {

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const base::Context& background() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Returns nullopt when an item's key equals the wanted id, and a 400 otherwise, also for an empty
// list. The comparison is by exact text, so an upper-case id has to go through Check::UUID first.
template <typename List, typename Key>
std::optional<Response> Contains(const base::Result<List>& list, Key key, const std::string& want,
                                 const std::string& field, std::string_view what) {
  // A list that could not be read says nothing about the object, so the read error is passed on
  // instead of a "names no" reply.
  if (!list) return WriteErr(list.error());
  for (const auto& item : *list) {
    if (key(item) == want) return std::nullopt;
  }
  return BadField(field, std::string("names no ") + std::string(what));
}

}  // namespace

// The reply names AccountUuid whatever field the caller took the id from.
std::optional<Response> ServiceCore::RequireAccount(const std::string& account) {
  return Contains(
      cfg_.DB->ListAccounts(background()), [](const auto& a) { return a.UUID; }, account,
      "AccountUuid", "account");
}

// Asks for the state of one message instead of scanning a list.
std::optional<Response> ServiceCore::RequireMessage(const std::string& field,
                                                    const std::string& message) {
  auto state = cfg_.DB->MessageState(background(), message);
  if (!state) return WriteErr(state.error());
  if (!state->Exists) return BadField(field, "names no archived message");
  return std::nullopt;
}

std::optional<Response> ServiceCore::RequireFile(const std::string& field,
                                                 const std::string& file) {
  auto state = cfg_.DB->FileState(background(), file);
  if (!state) return WriteErr(state.error());
  if (!state->Exists) return BadField(field, "names no file");
  return std::nullopt;
}

// The folder key is compared as plain text and need not be a UUID.
std::optional<Response> ServiceCore::RequireMailFolder(const std::string& field,
                                                       const std::string& folder) {
  return Contains(
      cfg_.DB->AllMailFolders(background()), [](const auto& f) { return f.UUID; }, folder, field,
      "mail folder");
}

// An empty id gets no special treatment, so a caller for whom the folder is optional must skip
// this call.
std::optional<Response> ServiceCore::RequireFileFolder(const std::string& field,
                                                       const std::string& folder) {
  return Contains(
      cfg_.DB->AllFileFolders(background()), [](const auto& f) { return f.UUID; }, folder, field,
      "file folder");
}

}  // namespace vellumark::clientapi
