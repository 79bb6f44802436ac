// Folding of text for the full-text index: the same function is applied to indexed
// text and to what the user searches for, so that a word matches however it is
// capitalised, accented or spelled with a letter that has no decomposition.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::statedb {

// Lower-cases (full case folding: "ß" gives "ss"), decomposes compatibility forms
// ("ﬁ" gives "fi"), drops combining marks ("Łódź" gives "lodz", "отчёт" gives "отчет")
// and replaces the letters listed in the folding table ("æ" gives "ae", "ø" gives "o").
// Letters whose mark makes them a different letter of their alphabet ("й") are kept.
// Invalid UTF-8 bytes become spaces.
std::string Fold(std::string_view text);

// The words of folded text as the index's tokenizer splits it: runs of letters,
// digits and private-use characters; everything else separates.
std::vector<std::string> Words(std::string_view folded);
// The same words as views into `folded`, in order (a word is a run of its bytes).
std::vector<std::string_view> WordViews(std::string_view folded);

}  // namespace vellumark::statedb
