// The mail views of the local API: folders, message lists, search, reading a message,
// and handing a message or an attachment to the desktop.
#pragma once

#include <string_view>

#include "base/json.h"
#include "desktop/internal/app/read.h"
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

// The name a message is saved under: the last path element of `name`, trimmed, or
// "file-message-<id>" when that leaves nothing; ".eml" appended unless it ends so in
// any letter case.
std::string EmlFileName(std::string_view name, std::string_view id);

}  // namespace vellumark::clientapi
