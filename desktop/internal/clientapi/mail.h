// The mail views of the local API: folders, message lists, search, reading a message,
// and handing a message or an attachment to the desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/clientapi/http.h"
#include "desktop/internal/cloudapi/client.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::clientapi {

// The cloud client as the reader's object source. The client must outlive it.
class ClientFetcher final : public app::ObjectFetcher {
 public:
  explicit ClientFetcher(cloudapi::Client* client) : client_(client) {}
  base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) override;

 private:
  cloudapi::Client* client_;
};

// The reply forms of the database's views.
base::OrderedJson MessageViewJSON(const statedb::MessageView& m);
base::OrderedJson MessageViewsJSON(const std::vector<statedb::MessageView>& list);
base::OrderedJson MailFolderJSON(const statedb::MailFolderView& f);

// The fields of a request for a page of a folder's list; an empty folder is every
// folder unless `folder_required`.
struct FolderPageRequest {
  std::string Folder, Account;
  int64_t Limit = 0, Offset = 0;
};
std::expected<FolderPageRequest, Response> DecodeFolderPage(const Request& r, bool folder_required);

// The name a message is saved under: the last path element of `name`, trimmed, or
// "file-message-<id>" when that leaves nothing; ".eml" appended unless it ends so in
// any letter case.
std::string EmlFileName(std::string_view name, std::string_view id);

}  // namespace vellumark::clientapi
