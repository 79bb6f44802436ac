// What the user types into the search box, read as words, quoted phrases and
// operators, and turned into full-text expressions that the engine always accepts:
// every word is folded, split as the index splits text and quoted, so punctuation,
// quotes and words like AND or NEAR never reach the engine as its own syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

// Where a text term is looked for.
enum class Field { Any, From, To, Cc, Subject, Filename };

struct TextTerm {
  Field field = Field::Any;
  // Folded words, in order; more than one must appear as a phrase.
  std::vector<std::string> words;
  // The last word may be the start of a longer one (words typed bare, not quoted).
  bool prefix = false;
  bool negated = false;
};

struct SearchQuery {
  std::vector<TextTerm> terms;
  std::optional<bool> has_attachment;
  std::vector<std::string> folders;  // folded names; any of them (AND across operators)
  std::vector<std::string> accounts;
  std::vector<std::string> not_folders;
  std::vector<std::string> not_accounts;
  std::optional<int64_t> before;   // sent_at < before (Unix seconds, UTC midnight)
  std::optional<int64_t> after;    // sent_at >= after
  std::optional<int64_t> larger;   // size > larger
  std::optional<int64_t> smaller;  // size < smaller

  // Nothing to look for: no term and no condition.
  bool Empty() const;
};

// Reads the search text. Operators (case-insensitive, value after the colon, quoted
// when it holds spaces): from: to: cc: subject: filename: folder: account:
// has:attachment before: after: (YYYY-MM-DD, YYYY-MM or YYYY) larger: smaller: (bytes,
// or with k, M, G); a leading "-" excludes. A word followed by a colon that is not an
// operator ("Re:") is a word. Fails with ErrBadQuery only for an operator whose value
// does not read.
base::Result<SearchQuery> ParseSearch(std::string_view text);

// The full-text expression of one term for a table whose columns are named here; an
// empty text when the term cannot match in that table. With `completions`, a prefix
// term names the words it may end in instead of asking the engine for the prefix
// (which merges every such word's entries on each read); none: it cannot match.
std::string MatchExpression(const TextTerm& term, bool text_table,
                            const std::vector<std::string>* completions = nullptr);

}  // namespace vellumark::statedb
