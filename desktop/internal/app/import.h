// Importing mail from local files: what an import is asked to do and what it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vellumark::app {

// The provider of accounts made by an import (they have no credential and no server).
inline constexpr std::string_view kImportProvider = "import";
// Reasons kept in the report, at most; the count goes on.
inline constexpr size_t kImportReasonsKept = 100;

struct ImportProgress {
  std::string AccountUUID;
  std::string Folder;
  int64_t Bytes = 0;       // of the file, read so far (resumed part included)
  int64_t TotalBytes = 0;  // the file's size
  int64_t Messages = 0;    // read in this run
  int64_t Imported = 0;    // newly archived in this run
  int64_t ResumedAt = 0;   // where this run began (Bytes counts from the file's start)
};

struct ImportOptions {
  // Merge into this account; empty: the account "Imported: <file name>", made on the
  // first import of that file name.
  std::string AccountUUID;
  // A folder of this device where the position of each source is kept, so that an
  // interrupted import goes on where it stopped; empty: always from the start.
  std::string PositionDir;
  std::function<void(const ImportProgress&)> Progress;
};

struct ImportUnreadable {
  int64_t Offset = 0;  // byte where the message starts in the file
  std::string Reason;  // "too_large", "refused", or why it could not be read
};

struct ImportReport {
  std::string AccountUUID;
  int64_t Messages = 0;    // read in this run
  int64_t Imported = 0;    // newly archived
  int64_t Duplicates = 0;  // already archived (also earlier in the same file)
  int64_t Unreadable = 0;
  std::vector<ImportUnreadable> Reasons;  // the first kImportReasonsKept of them
  int64_t ResumedAt = 0;                  // byte the run began at
  int64_t Bytes = 0;                      // the file's size
  std::vector<std::string> Folders;       // the folder keys messages went to
};

}  // namespace vellumark::app
