// The interface language from the user's country: "ro" for users in Romania, "en" for
// everyone else. Two public services are asked in turn, one that echoes the caller's
// public IP address and one that maps an address to a country code; any failure on the
// way gives "en".
//
// Thread safety: a `Detector` keeps no state between calls; any number of threads may
// call `Detect` at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

typedef struct _SoupSession SoupSession;

namespace vellumark::locale {

struct Options {
  // GET answers the caller's address as text.
  std::string IPEchoURL;
  // GET <LookupBase>/<address> answers {"country_code": "..."}; trailing "/" of the base
  // are dropped.
  std::string LookupBase;
  // Bound on each request as a whole: connecting, headers and body.
  std::chrono::milliseconds Timeout = std::chrono::seconds(6);
};

class Detector {
 public:
  static std::shared_ptr<Detector> New(Options options);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // "ro" or "en"; never fails. Ending `ctx` ends the lookups (and gives "en").
  std::string Detect(const base::Context& ctx) const;

  // The country code that `Detect` decides on, white space trimmed, or why there is
  // none.
  base::Result<std::string> CountryCode(const base::Context& ctx) const;

 private:
  explicit Detector(Options options);
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t limit,
                                const char* what) const;

  Options opt_;
  SoupSession* hc_ = nullptr;
};

}  // namespace vellumark::locale
