// The printable recovery sheet: one A4 page (more for a longer phrase) that shows the
// recovery phrase as numbered words with advice on keeping it, in English or Romanian.
// The sheet's fonts are compiled into the program and embedded in the PDF, and all of
// its text is real, selectable text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vellumark::recoverypdf {

inline constexpr std::string_view kDefaultProduct = "Vellumark";
inline constexpr std::string_view kDefaultBrand = "vellumark-archive";

// The sheet's texts in one language, product and brand filled in.
struct Copy {
  std::string title;
  std::string intro;
  std::string heading;
  std::string points[4];
  std::string notice;
  std::string footer;
};

// English when `locale` is "en" in any letter case, Romanian for everything else.
Copy copyFor(std::string_view locale, std::string_view product, std::string_view brand);

// The first two letters (of any script) of `product`, upper-cased; "VM" when it has no
// letter.
std::string monogram(std::string_view product);

// The PDF of the sheet. The words of `phrase` are separated by runs of white space.
// An empty `product` or `brand` is replaced by the defaults above. Fails with
// "recoverypdf: empty phrase" when there is no word. Safe to call from any thread.
base::Result<std::string> Generate(std::string_view phrase, std::string_view locale,
                                   std::string_view product, std::string_view brand);

}  // namespace vellumark::recoverypdf
