// Exporting archived mail as an mbox file (export.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/internal/app/read.h"
#include "desktop/internal/statedb/db.h"

namespace vellumark::app {

struct ExportResult {
  std::string Path;   // the file written
  int64_t Count = 0;  // messages in it
};

// Thread safety: no state of its own; the reader and the database are safe from any
// thread.
class Exporter {
 public:
  struct Config {
    statedb::DB* Store = nullptr;  // required; not owned
  };
  // `reader` downloads and opens the messages; it must outlive this.
  Exporter(Config config, const MessageReader& reader) : cfg_(config), reader_(&reader) {}
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Writes the live messages of a folder (its key; "" for every folder) of an account
  // ("" for every account) to a new mbox file (mboxrd, 0600) in `dir`, named `name` or,
  // when taken, the next free numbered name; one message in memory at a time, oldest
  // first. A file left by a failed export is removed.
  base::Result<ExportResult> ExportMbox(
      const base::Context& ctx, std::string_view folder, std::string_view account,
      const std::string& dir, std::string_view name,
      const std::function<void(int64_t done, int64_t total)>& progress = {});

 private:
  Config cfg_;
  const MessageReader* reader_;
};

}  // namespace vellumark::app
