// Files the desktop would run rather than show: programs, scripts, launchers and
// installers. Handing one of them to the desktop's opener starts it, so such a file is
// never opened directly; it is saved for the user instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::clientapi {

// What makes the file a program, in words the user can check ("a desktop launcher
// (.desktop)", "an executable program (ELF)", "a Java program (application/java-archive)"),
// or "" when it may be opened. Decided from the cleaned name's last extension (the one
// the desktop goes by), the declared media type and the first bytes of the content (so
// a program named "photo.jpg" is caught too).
std::string LaunchableKind(std::string_view name, std::string_view mime, base::ByteView head);

// The file's real extension as shown to the user: the part of the cleaned name after
// its last dot, lower-cased, or "" when it has none.
std::string RealExtension(std::string_view name);

// LaunchableKind of the file at `path` (named `name`), from its first bytes; "" also when
// the file cannot be read (opening it then fails anyway).
std::string FileLaunchableKind(const std::string& path, std::string_view name,
                               std::string_view mime);

// The folder files named `name` are saved into for the user (downloadPath's folder).
std::string SaveFolderFor(std::string_view name);

// What became of a file meant to be opened.
struct OpenOutcome {
  bool Opened = false;  // handed to the desktop's opener
  std::string Path;     // where the file is now
  std::string Kind;     // LaunchableKind when it was saved instead, else ""
};

// Hands the decrypted file at `path` (in the private folder) to `opener`, unless it is a
// program (by `name`, `mime` or its first bytes): then it is moved, unopened, to a new
// file named `name` in `save_dir` (never replacing one) and the temporary copy removed.
base::Result<OpenOutcome> OpenUnlessLaunchable(
    const std::string& path, std::string_view name, std::string_view mime,
    const std::string& save_dir, const std::function<base::Status(const std::string&)>& opener);

}  // namespace vellumark::clientapi
