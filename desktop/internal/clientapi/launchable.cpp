/*
 * Decides whether a file is something the desktop would run, and opens or saves it accordingly.
 * The checks go from the name's extension to the declared media type to the leading bytes, and the
 * first match supplies the words shown to the user. An empty answer means nothing matched, and
 * only then does the opening function call its opener; otherwise it copies the file into the save
 * folder and removes the source. Both functions that read a file gather up to 4096 bytes first,
 * since a single read may return less.
 */
#include "desktop/internal/clientapi/launchable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/userfiles.h"
#include "desktop/internal/clientapi/http.h"

namespace vellumark::clientapi {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One table row. Keys are compared exactly with lower-cased text, so a new key must be lower case,
// and an extension is written without its dot.
struct Named {
  std::string_view key;
  std::string_view what;
};

// Extensions the desktop runs, installs or hands to an interpreter (or to a Windows
// compatibility layer). Executables of no telling extension (".bin", none at all) are
// caught by their content.
constexpr Named kExtensions[] = {
    {"desktop", "a desktop launcher"},
    {"appimage", "an application image"},
    {"flatpakref", "an application installer"},
    {"flatpak", "an application installer"},
    {"snap", "an application installer"},
    {"deb", "a software package"},
    {"rpm", "a software package"},
    {"run", "an installer program"},
    {"jar", "a Java program"},
    {"jnlp", "a Java program"},
    {"sh", "a shell script"},
    {"bash", "a shell script"},
    {"zsh", "a shell script"},
    {"csh", "a shell script"},
    {"ksh", "a shell script"},
    {"fish", "a shell script"},
    {"command", "a shell script"},
    {"py", "a Python program"},
    {"pyc", "a Python program"},
    {"pyz", "a Python program"},
    {"pl", "a Perl program"},
    {"rb", "a Ruby program"},
    {"php", "a PHP program"},
    {"lua", "a Lua program"},
    {"tcl", "a Tcl program"},
    {"exe", "a Windows program"},
    {"com", "a Windows program"},
    {"scr", "a Windows program"},
    {"msi", "a Windows installer"},
    {"bat", "a Windows script"},
    {"cmd", "a Windows script"},
    {"ps1", "a Windows script"},
    {"vbs", "a Windows script"},
    {"vbe", "a Windows script"},
    {"wsf", "a Windows script"},
    {"hta", "a Windows program"},
    {"lnk", "a Windows shortcut"},
    {"pif", "a Windows program"},
    {"reg", "a Windows registry file"},
    {"kwinscript", "a desktop script"},
    {"plasmoid", "a desktop add-on"},
    {"service", "a system service"},
};

// Media types the desktop would run (the same kinds as above).
constexpr Named kMimeTypes[] = {
    {"application/x-desktop", "a desktop launcher"},
    {"application/vnd.appimage", "an application image"},
    {"application/x-iso9660-appimage", "an application image"},
    {"application/x-executable", "an executable program"},
    {"application/x-pie-executable", "an executable program"},
    {"application/x-sharedlib", "a program library"},
    {"application/x-elf", "an executable program"},
    {"application/x-shellscript", "a shell script"},
    {"application/x-sh", "a shell script"},
    {"text/x-sh", "a shell script"},
    {"text/x-shellscript", "a shell script"},
    {"application/x-csh", "a shell script"},
    {"application/java-archive", "a Java program"},
    {"application/x-java-archive", "a Java program"},
    {"application/x-java-jnlp-file", "a Java program"},
    {"application/x-msdownload", "a Windows program"},
    {"application/x-ms-dos-executable", "a Windows program"},
    {"application/x-msdos-program", "a Windows program"},
    {"application/x-dosexec", "a Windows program"},
    {"application/vnd.microsoft.portable-executable", "a Windows program"},
    {"application/x-msi", "a Windows installer"},
    {"application/x-ms-installer", "a Windows installer"},
    {"application/x-bat", "a Windows script"},
    {"application/x-deb", "a software package"},
    {"application/vnd.debian.binary-package", "a software package"},
    {"application/x-rpm", "a software package"},
    {"application/x-redhat-package-manager", "a software package"},
    {"application/vnd.flatpak.ref", "an application installer"},
    {"application/vnd.flatpak", "an application installer"},
    {"application/vnd.snap", "an application installer"},
    {"application/vnd.android.package-archive", "an Android package"},
    {"text/x-python", "a Python program"},
    {"text/x-python3", "a Python program"},
    {"application/x-python-code", "a Python program"},
    {"application/x-perl", "a Perl program"},
    {"text/x-perl", "a Perl program"},
    {"application/x-ruby", "a Ruby program"},
    {"application/x-php", "a PHP program"},
};

bool startsWith(base::ByteView b, std::string_view magic) {
  // The size check must come first: std::equal reads as many bytes from `b` as `magic` has, and
  // would run past the end of a shorter or empty file.
  return b.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), b.begin(),
                    [](char m, uint8_t c) { return static_cast<uint8_t>(m) == c; });
}

// What the content itself is, whatever the name says.
std::string byContent(base::ByteView head) {
  // The literal is split because a hex escape takes every hex digit that follows: written as one
  // string, the E of ELF would become part of the escape.
  if (startsWith(head,
                 "\x7f"
                 "ELF"))
    return "an executable program (ELF)";
  if (startsWith(head, "#!")) return "a script (#!)";
  if (startsWith(head, "MZ")) return "a Windows program (MZ)";
  // A launcher may open with blank lines or comments before its group.
  std::string_view text(reinterpret_cast<const char*>(head.data()),
                        std::min<size_t>(head.size(), 4096));
  if (text.find("[Desktop Entry]") != std::string_view::npos) {
    return "a desktop launcher ([Desktop Entry])";
  }
  return "";
}

}  // namespace

std::string FileLaunchableKind(const std::string& path, std::string_view name,
                               std::string_view mime) {
  // As large as the window the launcher search looks at, so a longer read would not change the
  // result.
  std::array<uint8_t, 4096> head{};
  size_t got = 0;
  // With O_NOFOLLOW the open fails when the last path element is a symbolic link. After a failed
  // open `got` stays 0, and the name and media type alone decide.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    while (got < head.size()) {
      ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return LaunchableKind(name, mime, base::ByteView(head.data(), got));
}

std::string SaveFolderFor(std::string_view name) {
  return std::filesystem::path(DownloadPath(name)).parent_path().string();
}

std::string RealExtension(std::string_view name) {
  std::string clean = base::SafeFileName(name, "");
  size_t dot = clean.rfind('.');
  // No dot, or a dot at the very end, counts as no extension: "report." gives "", while "a.tar.gz"
  // gives "gz".
  if (dot == std::string::npos || dot + 1 >= clean.size()) return "";
  return lower(std::string_view(clean).substr(dot + 1));
}

// The order decides the wording when several checks match: a script named "run.py" is reported as
// "a Python program (.py)", even if its content starts with "#!".
std::string LaunchableKind(std::string_view name, std::string_view mime, base::ByteView head) {
  if (std::string ext = RealExtension(name); !ext.empty()) {
    for (const auto& e : kExtensions) {
      if (ext == e.key) return std::string(e.what) + " (." + ext + ")";
    }
  }
  // Parameters are cut off before the exact comparison: "Text/X-Python ; charset=utf-8" becomes
  // "text/x-python", once the space left before the semicolon is dropped too.
  std::string type = lower(mime);
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (const auto& m : kMimeTypes) {
    if (type == m.key) return std::string(m.what) + " (" + type + ")";
  }
  return byContent(head);
}

// Judges the file from its own first bytes, then either calls `opener` or copies to `save_dir`.
// The descriptor stays open across the check, so the copy continues from the same file that was
// judged.
base::Result<OpenOutcome> OpenUnlessLaunchable(
    const std::string& path, std::string_view name, std::string_view mime,
    const std::string& save_dir, const std::function<base::Status(const std::string&)>& opener) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return base::Fail(base::Errorf("open %q: %s", path, std::strerror(errno)));
  std::array<uint8_t, 4096> head{};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(head.size())) {
    ssize_t n = ::read(in, head.data() + got, head.size() - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  OpenOutcome out;
  out.Kind = LaunchableKind(name, mime, base::ByteView(head.data(), static_cast<size_t>(got)));
  // Nothing matched: the file stays where it is, and `Opened` is set only once the opener has
  // succeeded.
  if (out.Kind.empty()) {
    ::close(in);
    VL_TRY(opener(path));
    out.Opened = true;
    out.Path = path;
    return out;
  }
  // Saved, not opened: 0600 like every file written for the user, so not executable.
  auto saved = base::CreateUnique(save_dir, base::SafeFileName(name, "attachment"));
  if (!saved) {
    ::close(in);
    return base::Fail(saved.error());
  }
  // These bytes have already been read from `in`, so they are written first and the loop carries
  // on from the descriptor's offset. For a 10000-byte file, 4096 come from `head` and the
  // remaining 5904 from the loop.
  base::Status copied = saved->Write(base::ByteView(head.data(), static_cast<size_t>(got)));
  std::vector<uint8_t> buf(64 << 10);
  // A failed write ends the loop through this condition, and its error is kept in `copied` for the
  // return below.
  while (copied) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = base::Fail(base::Errorf("read %q: %s", path, std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    copied = saved->Write(base::ByteView(buf.data(), static_cast<size_t>(n)));
  }
  ::close(in);
  // Commit runs only after a complete copy. On any failure the function returns before the unlink,
  // so the source is still there.
  if (copied) copied = saved->Commit();
  if (!copied) return base::Fail(copied.error());
  // The path is taken from the created file, since its name may differ from `name` after cleaning
  // and making it unique. `Opened` stays false, and `Kind` tells the caller why.
  out.Path = saved->path();
  ::unlink(path.c_str());
  return out;
}

}  // namespace vellumark::clientapi
