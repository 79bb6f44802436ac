/*
 * Turns the command line into an Options value and supplies the help text. ParseArgs walks the
 * arguments once, splits each into a flag and a value, and stores the value in the matching field,
 * with numbers going through ParseNumber for their range. The first failure ends the parse with an
 * error meant for the person at the terminal. Rules that involve several options, such as which
 * folder a store needs, wait until the walk is over, so flags may come in any order. Nothing here
 * opens a file or a connection.
 */
#include <charconv>
#include <string_view>

#include "base/format.h"
#include "server/address.h"
#include "server/server.h"
#include "server/store.h"

namespace vellumark::server {
namespace {

// Both bounds are inclusive, and the message prints them as int64_t, so T should be a signed type
// no wider than that.
template <typename T>
base::Result<T> ParseNumber(std::string_view flag, std::string_view text, T min, T max) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: `10s` stops before the end, an empty text is an error,
  // and a value too big for T reports one instead of wrapping.
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max) {
    return base::Fail(base::Errorf("server: %s: want a number from %d to %d, got %q", flag,
                                   static_cast<int64_t>(min), static_cast<int64_t>(max), text));
  }
  return v;
}

}  // namespace

// The defaults and ranges quoted here are typed by hand; nothing ties them to Options or to the
// bounds in ParseArgs, so a change there needs one here too.
std::string Usage() {
  return R"(Usage: vellumark-server --data DIR [options]
       vellumark-server --store postgres://... --blobs DIR [options]

The archive server: stores sealed objects, files, snapshots, the change log and the
wrapped archive keys of each account, and serves them over HTTP under /v1.

Options:
  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks one)
  --data DIR                data folder (database, stored bodies, server secret); required
                            with the default store
  --store sqlite|URI        where accounts, logs and the index of bodies live: sqlite (the
                            default: a database in the data folder, one server process) or
                            a PostgreSQL connection URI, postgres://USER@HOST:PORT/DB or
                            postgresql:///DB?host=/socket/dir, which several server
                            processes may share; keep a password out of the command
                            line with PGPASSWORD or PGPASSFILE
  --blobs DIR               with a PostgreSQL store: folder of stored bodies, the same
                            shared mount for every process; required
  --page-size N             records per log pull page, 1 to 4096 (default 1000)
  --max-file-bytes N        largest file of the entitlement in bytes, 0 for no limit
                            (default 1073741824)
  --max-object-bytes N      largest message object in bytes (default 268435456)
  --quota-bytes N           bytes each archive may store, 0 for no limit (default 10737418240)
  --favicon-dir DIR         folder of icons named <domain>.png|ico|svg|gif|jpg|webp
  --rate-burst N            login, salt and recovery requests per user name at once (default 10)
  --rate-per-minute N       ... and then per minute (default 10)
  --source-rate-burst N     requests without a session from one address at once (default 100)
  --source-rate-per-minute N ... and then per minute (default 100)
  --max-connections N       open connections in all (default 768); when all are taken, a
                            newcomer takes a place of the address holding the most
  --max-connections-per-source N  ... from one address, IPv6 by /64 (default 64)
  --max-streams-per-archive N  event streams, and device-link sockets, of one archive; a
                            new one ends the oldest (default 32)
  --trusted-proxies LIST    comma-separated addresses or networks (10.0.0.0/8, fd00::/8) of
                            proxies whose X-Forwarded-For header names the client; off by
                            default (the header is ignored)
  --idle-timeout-seconds N  close a connection idle this long (default 60)
  --header-timeout-seconds N  close a connection whose request headers take longer (default 10)
  --request-timeout-seconds N  close a connection stalled inside a request (default 30)
  --max-request-seconds N   close a connection whose request, other than an upload, has
                            not arrived this long after it began (default 120)
  --keepalive-seconds N     keep-alive comment interval of event streams (default 15)
  --session-ttl-seconds N   session lifetime since last use (default 2592000)
  --workers N               threads that run request handlers (default 16); uploads
                            finishing together share one durable commit
  --help                    show this text
)";
}

// A flag given twice keeps its last value. When `*help` comes back true the options are
// incomplete, since the closing checks were skipped, so the caller must look at it before using
// them. `help` must not be null.
base::Result<Options> ParseArgs(const std::vector<std::string>& args, bool* help) {
  Options o;
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    // Tested before a value is looked for, because help takes none and may be the last argument.
    // Errors in earlier arguments still win: `--workers 0 --help` reports the 0.
    if (flag == "--help" || flag == "-h") {
      *help = true;
      return o;
    }
    if (flag.rfind("--", 0) != 0) {
      return base::Fail(base::Errorf("server: unexpected argument %q (see --help)", flag));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("server: %s needs a value", flag));
      // Steps `i` past the value so that the loop does not read it as a flag. The next argument is
      // taken as it stands, whatever it begins with.
      value = args[++i];
    }
    if (flag == "--listen") {
      o.Listen = value;
    } else if (flag == "--data") {
      o.DataDir = value;
    } else if (flag == "--store") {
      o.Store = value;
    } else if (flag == "--blobs") {
      o.BlobsDir = value;
    } else if (flag == "--page-size") {
      // VL_TRY hands a ParseNumber failure straight back to the caller, so the field is assigned
      // only from a number in range.
      o.PageSize = VL_TRY(ParseNumber<int>(flag, value, 1, 4096));
    } else if (flag == "--max-file-bytes") {
      // 0 is allowed because it means no limit. Stopping at half of INT64_MAX leaves room to add
      // two such sizes without overflow.
      o.MaxFileBytes = VL_TRY(ParseNumber<int64_t>(flag, value, 0, INT64_MAX / 2));
    } else if (flag == "--max-object-bytes") {
      // Starts at 1, unlike the file and quota sizes: 0 has no special meaning for this limit.
      o.MaxObjectBytes = VL_TRY(ParseNumber<int64_t>(flag, value, 1, INT64_MAX / 2));
    } else if (flag == "--quota-bytes") {
      o.QuotaBytes = VL_TRY(ParseNumber<int64_t>(flag, value, 0, INT64_MAX / 2));
    } else if (flag == "--favicon-dir") {
      o.FaviconDir = value;
    } else if (flag == "--rate-burst") {
      o.RateBurst = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--rate-per-minute") {
      o.RatePerMinute = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--source-rate-burst") {
      o.SourceRateBurst = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--source-rate-per-minute") {
      o.SourceRatePerMinute = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--max-connections") {
      o.MaxConnections = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--max-connections-per-source") {
      o.MaxConnectionsPerSource = VL_TRY(ParseNumber<int>(flag, value, 1, 1000000));
    } else if (flag == "--max-streams-per-archive") {
      o.MaxStreamsPerArchive = VL_TRY(ParseNumber<int>(flag, value, 1, 100000));
    } else if (flag == "--trusted-proxies") {
      // Cleared first so that a repeated flag replaces the earlier list, as it does for the
      // single-valued options.
      o.TrustedProxies.clear();
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string entry = value.substr(start, comma - start);
        if (!entry.empty()) o.TrustedProxies.push_back(entry);
        start = comma + 1;
      }
      // The parsed list is discarded and Options keeps the texts; parsing here makes a malformed
      // entry fail as a command-line error.
      VL_TRY(AddressList::Parse(o.TrustedProxies));
    } else if (flag == "--header-timeout-seconds") {
      o.HeaderTimeoutSeconds = VL_TRY(ParseNumber<int>(flag, value, 1, 3600));
    } else if (flag == "--max-request-seconds") {
      o.MaxRequestSeconds = VL_TRY(ParseNumber<int>(flag, value, 1, 86400));
    } else if (flag == "--idle-timeout-seconds") {
      o.IdleTimeoutSeconds = VL_TRY(ParseNumber<int>(flag, value, 1, 86400));
    } else if (flag == "--request-timeout-seconds") {
      o.RequestTimeoutSeconds = VL_TRY(ParseNumber<int>(flag, value, 1, 86400));
    } else if (flag == "--keepalive-seconds") {
      o.KeepAliveSeconds = VL_TRY(ParseNumber<int>(flag, value, 1, 3600));
    } else if (flag == "--session-ttl-seconds") {
      // From one minute to ten years of 365 days, 315360000 seconds.
      o.SessionTTLSeconds =
          VL_TRY(ParseNumber<int64_t>(flag, value, 60, int64_t{10} * 365 * 86400));
    } else if (flag == "--workers") {
      o.Workers = VL_TRY(ParseNumber<int>(flag, value, 1, 256));
    } else {
      return base::Fail(base::Errorf("server: unknown option %q (see --help)", flag));
    }
  }
  // An empty store name passes along with `sqlite`, and both then fall under the `--data` rule
  // below.
  if (!o.Store.empty() && o.Store != "sqlite" && !IsPostgresURL(o.Store)) {
    return base::Fail(base::Error::New("server: --store wants sqlite or postgres://..."));
  }
  // A PostgreSQL store needs `--blobs` and can do without `--data`; any other store needs
  // `--data`, and `--blobs` is not examined.
  if (IsPostgresURL(o.Store)) {
    if (o.BlobsDir.empty()) {
      return base::Fail(base::Error::New("server: --blobs is required with a PostgreSQL store"));
    }
  } else if (o.DataDir.empty()) {
    return base::Fail(base::Error::New("server: --data is required"));
  }
  return o;
}

}  // namespace vellumark::server
