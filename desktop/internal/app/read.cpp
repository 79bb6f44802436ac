/*
 * Serves archived mail from two sources. Message and attachment reads take the sealed object from
 * the fetcher, pass it through the cipher in open, and hand the result to the parser or the
 * attachment extractor; search and conversation listing use the state database alone. A missing
 * fetcher or database is therefore reported by the call that needs it, not at construction. Fetch
 * and decrypt errors carry different prefixes that tell the two stages apart.
 */
#include "desktop/internal/app/read.h"

#include <cctype>

#include "base/format.h"

namespace vellumark::app {

base::Result<std::unique_ptr<MessageReader>> MessageReader::New(ObjectFetcher* fetcher,
                                                                base::ByteView adk,
                                                                statedb::DB* db) {
  crypto::ObjectCipher cipher = VL_TRYF(crypto::ObjectCipher::New(adk), "app: reader: %w");
  return std::unique_ptr<MessageReader>(new MessageReader(fetcher, std::move(cipher), db));
}

// Uses fetcher_ unchecked, so the public callers test it for null first. The id goes to the cipher
// along with the kind "msg", and an object sealed under another id or kind fails here instead of
// being shown as this message.
base::Result<base::Bytes> MessageReader::open(const base::Context& ctx, std::string_view id) const {
  base::Bytes sealed = VL_TRYF(fetcher_->GetObject(ctx, id), "app: fetch message: %w");
  return VL_TRYF(cipher_.Open("msg", id, sealed), "app: decrypt message: %w");
}

base::Result<MessageBody> MessageReader::ReadMessage(const base::Context& ctx,
                                                     std::string_view id) const {
  if (fetcher_ == nullptr) {
    return base::Fail(base::Error::New("app: no fetcher configured for ReadMessage"));
  }
  base::Bytes raw = VL_TRY(open(ctx, id));
  MessageBody body = ParseMessage(raw);
  body.UUID = std::string(id);
  // Moved only after parsing, which still needs the bytes.
  body.Raw = std::move(raw);
  return body;
}

base::Result<base::Bytes> MessageReader::RawMessage(const base::Context& ctx,
                                                    std::string_view id) const {
  if (fetcher_ == nullptr) {
    return base::Fail(base::Error::New("app: no fetcher configured for RawMessage"));
  }
  return open(ctx, id);
}

base::Result<AttachmentContent> MessageReader::AttachmentData(const base::Context& ctx,
                                                              std::string_view id,
                                                              int64_t index) const {
  if (fetcher_ == nullptr) return base::Fail(base::Error::New("app: no fetcher configured"));
  base::Bytes raw = VL_TRY(open(ctx, id));
  return ExtractAttachment(raw, index);
}

base::Result<statedb::SearchResult> MessageReader::Search(const base::Context& ctx,
                                                          std::string_view query, int64_t limit,
                                                          int64_t offset) const {
  // The cast keeps bytes above 127, as in UTF-8 text, from reaching isspace as negative values,
  // which is undefined.
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.front()))) {
    query.remove_prefix(1);
  }
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.back()))) {
    query.remove_suffix(1);
  }
  // Tested before db_, so a blank query succeeds even in a reader without a database.
  if (query.empty()) return statedb::SearchResult{};
  if (db_ == nullptr) return base::Fail(base::Error::New("app: no state database for search"));
  return db_->Search(ctx, query, limit, offset);
}

base::Result<std::vector<statedb::MessageView>> MessageReader::Conversation(
    const base::Context& ctx, std::string_view id) const {
  if (db_ == nullptr) return base::Fail(base::Error::New("app: no state database for search"));
  // A longer conversation shows its first messages; no one reads 500 replies in a pane.
  constexpr int64_t kMaxConversation = 500;
  return VL_TRYF(db_->Conversation(ctx, id, kMaxConversation), "app: conversation: %w");
}

}  // namespace vellumark::app
