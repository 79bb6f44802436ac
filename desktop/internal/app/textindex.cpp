// The device's text index of archived mail: what archiving cannot index itself (mail
// archived before the index existed, or by another device) is fetched, opened and
// indexed in the background, newest first, a batch at a time. Progress is the index
// itself, so a stopped pass resumes where it was.
#include "desktop/internal/app/textindex.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/app/extract.h"
#include "desktop/internal/app/message.h"

namespace vellumark::app {

TextLimits IndexLimits() {
  TextLimits limits;
  limits.Attachments = [](std::string_view type, std::string_view name,
                          std::string_view data) -> std::optional<std::string> {
    if (type == "text/plain" || type == "text/csv" || type == "text/markdown" ||
        type == "text/calendar" || type == "text/x-vcard" || type == "text/vcard") {
      return std::string(data);
    }
    DocumentKind kind = DocumentKindOf(type, name);
    if (kind == DocumentKind::None) return std::string();  // no text to give
    return DocumentText(kind, data);
  };
  return limits;
}

TextIndexState TextIndexer::TextIndexing() const {
  std::lock_guard lock(textMu_);
  return textState_;
}

base::Result<bool> TextIndexer::IndexArchivedText(const base::Context& ctx,
                                                  std::chrono::steady_clock::duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto status = VL_TRYF(cfg_.Store->TextIndexProgress(ctx), "app: text index: %w");
  {
    std::lock_guard lock(textMu_);
    textState_.Total = status.Messages;
    textState_.Indexed = status.Indexed;
    textState_.Active = status.Indexed < status.Messages;
  }
  auto finish = [&](bool done) {
    std::lock_guard lock(textMu_);
    textState_.Active = false;
    return done;
  };
  // With nothing left to index, the rest of the slice merges the index's segments, which
  // archiving and the pass leave many of: a search for the start of a word reads each.
  auto tidy = [&]() -> base::Result<bool> {
    return finish(VL_TRYF(cfg_.Store->MergeTextIndex(ctx, deadline), "app: text index: %w"));
  };
  if (status.Indexed >= status.Messages) return tidy();

  const TextLimits limits = IndexLimits();
  int64_t below = INT64_MAX;
  int failures_in_a_row = 0;
  for (;;) {
    VL_TRY(ctx.Err());
    if (std::chrono::steady_clock::now() >= deadline) return finish(false);
    auto todo = VL_TRYF(cfg_.Store->MessagesWithoutText(ctx, below, kTextIndexBatch),
                        "app: text index: %w");
    if (todo.empty()) return tidy();
    std::vector<std::pair<std::string, statedb::MessageText>> texts;
    for (const statedb::UnindexedMessage& m : todo) {
      below = m.Rowid;
      VL_TRY(ctx.Err());
      auto raw = reader_->RawMessage(ctx, m.UUID);
      if (!raw && raw.error().Text().starts_with("app: decrypt message:")) {
        // Fetched but not ours to open (damaged): nothing to index, and not again.
        base::Logf("app: text index %s: %v", m.UUID, raw.error());
        statedb::MessageText none;
        none.Unreadable = true;
        texts.emplace_back(m.UUID, std::move(none));
        continue;
      }
      if (!raw) {
        // Not fetched (the server or the link): skipped this pass, tried again on the
        // next. Many in a row mean the server is out of reach: stop for now.
        base::Logf("app: text index %s: %v", m.UUID, raw.error());
        if (++failures_in_a_row >= 8) {
          VL_TRY(cfg_.Store->IndexMessageTexts(ctx, texts));
          finish(false);
          return base::Fail(base::Errorf("app: text index: archive out of reach: %w", raw.error()));
        }
        continue;
      }
      failures_in_a_row = 0;
      texts.emplace_back(m.UUID, MessageTextOf(*raw, limits));
    }
    int64_t added = VL_TRYF(cfg_.Store->IndexMessageTexts(ctx, texts), "app: text index: %w");
    std::lock_guard lock(textMu_);
    textState_.Indexed += added;
  }
}

}  // namespace vellumark::app
