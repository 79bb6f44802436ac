// The read side of archived mail: downloading a message's sealed object, opening it with
// the archive key and parsing it for the viewer; extracting one attachment; searching.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "desktop/internal/app/message.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

// Downloads a message's sealed object whole. Safe from any thread.
class ObjectFetcher {
 public:
  virtual ~ObjectFetcher() = default;
  virtual base::Result<base::Bytes> GetObject(const base::Context& ctx, std::string_view id) = 0;
};

// Reads archived messages. Nothing is cached: every read downloads and opens the object
// again. Safe from any thread (the fetcher and the database are).
class MessageReader {
 public:
  // `fetcher` may be null (every read then fails); `db` is needed by Search only. Both
  // must outlive the reader.
  static base::Result<std::unique_ptr<MessageReader>> New(ObjectFetcher* fetcher,
                                                          base::ByteView adk, statedb::DB* db);

  base::Result<MessageBody> ReadMessage(const base::Context& ctx, std::string_view id) const;
  // The opened message as archived, without parsing it.
  base::Result<base::Bytes> RawMessage(const base::Context& ctx, std::string_view id) const;
  base::Result<AttachmentContent> AttachmentData(const base::Context& ctx, std::string_view id,
                                                 int64_t index) const;
  // The query trimmed; an empty one lists nothing without asking the database.
  // Otherwise the full-text search with `limit`.
  base::Result<statedb::SearchResult> Search(const base::Context& ctx, std::string_view query,
                                             int64_t limit, int64_t offset = 0) const;
  // The conversation of a message, oldest first (statedb::DB::Conversation).
  base::Result<std::vector<statedb::MessageView>> Conversation(const base::Context& ctx,
                                                               std::string_view id) const;

 private:
  MessageReader(ObjectFetcher* fetcher, crypto::ObjectCipher cipher, statedb::DB* db)
      : fetcher_(fetcher), cipher_(std::move(cipher)), db_(db) {}
  base::Result<base::Bytes> open(const base::Context& ctx, std::string_view id) const;

  ObjectFetcher* fetcher_;
  crypto::ObjectCipher cipher_;
  statedb::DB* db_;
};

}  // namespace vellumark::app
