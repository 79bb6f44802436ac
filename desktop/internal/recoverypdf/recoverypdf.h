// The printable recovery sheet: one A4 page (more for a longer phrase) that shows the
// recovery phrase as numbered words with advice on keeping it, in English or Romanian.
// The sheet's fonts are compiled into the program and embedded in the PDF, and all of
// its text is real, selectable text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vellumark::recoverypdf {

inline constexpr std::string_view kDefaultProduct = "Vellumark";
inline constexpr std::string_view kDefaultBrand = "vellumark-archive";

// The archive a sheet belongs to, printed under the product's name so that a drawer
// with several sheets still tells them apart. Empty fields are left out.
struct Owner {
  std::string email;      // the archive's e-mail address
  int64_t createdAt = 0;  // Unix seconds; 0: unknown
};

// The sheet's texts in one language, product and brand filled in.
struct Copy {
  std::string tagline;  // under the product's name when the owner is unknown
  std::string title;
  std::string intro;
  std::string heading;
  std::string points[4];
  std::string notice;
  std::string footer;
};

// English when `locale` is "en" in any letter case, Romanian for everything else.
Copy copyFor(std::string_view locale, std::string_view product, std::string_view brand);

// The line under the product's name: "alice@example.com · created 3 January 2027" in
// the sheet's language (the date in local time), or the tagline when nothing is known.
std::string ownerLine(std::string_view locale, const Owner& owner, const Copy& copy);

// Where word `i` (from 0) of `n` goes in a block of words laid out in two columns,
// numbered down the left column first, as the screen shows them: {row, column}.
std::pair<size_t, int> wordCell(size_t i, size_t n);

// The first two letters (of any script) of `product`, upper-cased; "VM" when it has no
// letter.
std::string monogram(std::string_view product);

// The PDF of the sheet. The words of `phrase` are separated by runs of white space.
// An empty `product` or `brand` is replaced by the defaults above. Fails with
// "recoverypdf: empty phrase" when there is no word. Safe to call from any thread.
base::Result<std::string> Generate(std::string_view phrase, std::string_view locale,
                                   std::string_view product, std::string_view brand,
                                   const Owner& owner = {});

}  // namespace vellumark::recoverypdf
