/*
 * Parses the embedded fixture text once, on first use, and turns its hex fields into bytes, ending
 * the program on bad data.
 */
#include "crypto/testdata/fixtures.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace vellumark::crypto::testdata {

// Without `extern`, a namespace-scope constant would be local to this file and need its value
// here.
extern const std::string_view kFixtures;

const base::Json& Fixtures() {
  static const base::Json doc = [] {
    auto parsed = base::ParseJSON(kFixtures);
    if (!parsed) {
      std::cerr << "fixtures.json: " << parsed.error().Text() << "\n";
      std::abort();
    }
    return *parsed;
  }();
  return doc;
}

base::Bytes Hex(const base::Json& field) {
  auto b = base::HexDecode(field.get<std::string>());
  if (!b) {
    std::cerr << "fixtures.json: bad hex: " << b.error().Text() << "\n";
    std::abort();
  }
  return *b;
}

}  // namespace vellumark::crypto::testdata
