// Mail stored one message per file: Maildir and Maildir++ trees, and folders of .eml
// files. Listing only; each file is read when its turn comes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumark::mailio {

struct TreeMessage {
  std::string Path;    // the file
  std::string Folder;  // "/"-separated folder path; "INBOX" for a Maildir's own messages
  std::string Flags;   // Maildir flags after ":2," (sorted letters, "" for .eml files)
  int64_t Size = 0;
  bool Maildir = false;  // from a Maildir's cur/ or new/ (its flags then say something)
};

// Every message file under `root`, grouped by folder (folders in name order, files in
// name order within each), so that the same tree lists the same way every time.
//   - A Maildir (a folder with cur/ and new/): its messages are in "INBOX"; its Maildir++
//     subfolders ".A.B" are the folder "A/B"; files in tmp/ are left out.
//   - Any other folder: each file ending in ".eml" (any letter case) under it, in the
//     folder named by its relative path ("" for files directly in `root`); a Maildir met
//     inside is read as above under its own relative path.
// Hidden files and symbolic links are left out.
base::Result<std::vector<TreeMessage>> ListMailTree(const std::string& root);

// The flags of a Maildir file name ("1234.host:2,FS" -> "FS"); "" when it has none.
std::string MaildirFlags(const std::string& file_name);

// Maildir flags as the mbox fields that carry the same state, to put before a message's
// header: "Status: RO" for S (seen), "Status: O" without it, and "X-Status:" with A for R
// (replied), F for F (flagged), T for D (draft) and D for T (trashed); P and unknown
// letters give nothing. Each field ends with `line_end`.
std::string MboxStatusFields(std::string_view flags, std::string_view line_end);

// Whether the message's header already has a Status or X-Status field.
bool HasStatusFields(std::string_view raw);

}  // namespace vellumark::mailio
