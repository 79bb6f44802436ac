// /recoveryPdf: the recovery sheet saved for the user and opened in the desktop's
// viewer. The sheet holds the phrase in plain text, so it is created like every file
// saved for the user (0600, exclusively, never through a link, never over an existing
// file) and never in a temporary folder; neither the phrase nor the sheet is logged.
#include "desktop/internal/recoverypdf/recoverypdf.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/userfiles.h"
#include "desktop/internal/boot/boot.h"
#include "desktop/internal/clientapi/core.h"
#include "desktop/internal/clientapi/request.h"
#include "desktop/internal/clientapi/routes.h"

namespace vellumark::clientapi {
namespace {

// The folder the sheet is saved in: that of DownloadPath, unless that would be the
// temporary directory (no home folder), where others may read or remove it.
base::Result<std::string> sheetFolder(const std::string& name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error::New("recoverypdf: no home folder to save the sheet in"));
  }
  return std::filesystem::path(DownloadPath(name)).parent_path().string();
}

}  // namespace

namespace routes {

Response RecoveryPdf(ServiceCore& svc, const Unlocked&, const Request& r) {
  auto fields = decode(r);
  if (!fields) return fields.error();
  std::string phrase, locale, email;
  if (auto done = fields->Str("Phrase", &phrase).Str("Locale", &locale).Str("Email", &email).Done();
      !done) {
    return BadRequest(done.error());
  }
  if (auto bad = Check()
                     .That(phrase.find_first_not_of(" \t\r\n\v\f") != std::string::npos, "Phrase",
                           "is required")
                     .Text("Phrase", phrase, kMaxPhraseBytes)
                     .Text("Locale", locale, 35)
                     .Failed()) {
    return *bad;
  }
  // The sheet names the archive it belongs to: the address the interface just created
  // the archive with, else the one this device keeps. It is made right after the
  // archive, so today is the archive's creation date.
  constexpr size_t kMaxAddress = 254;
  if (email.size() > kMaxAddress || email.find('@') == std::string::npos) email.clear();
  if (email.empty() && svc.cfg_.Keychain != nullptr) {
    if (auto kept = svc.cfg_.Keychain->Get(boot::kItemAccountEmail)) email = base::ToText(*kept);
  }
  recoverypdf::Owner owner{
      email, svc.cfg_.Now ? svc.cfg_.Now() : static_cast<int64_t>(std::time(nullptr))};
  const std::string& product = svc.cfg_.Tenant.ProductName;
  auto pdf = recoverypdf::Generate(phrase, locale, product, svc.cfg_.Tenant.BrandName, owner);
  if (!pdf) return WriteErr(pdf.error());

  std::string name = product.empty() ? std::string(recoverypdf::kDefaultProduct) : product;
  std::erase(name, ' ');
  name += "-Recovery-Phrase.pdf";
  auto dir = sheetFolder(name);
  if (!dir) return WriteErr(dir.error());
  auto path = base::SaveUnique(*dir, name, base::AsBytes(*pdf));
  if (!path) return WriteErr(path.error());
  svc.RememberSaved(*path);
  // The sheet is saved either way; the interface tells the user when it could not be
  // shown and offers to open it or its folder.
  bool opened = svc.cfg_.Opener(*path).has_value();
  return WriteStatus(200, base::Json{{"path", *path}, {"opened", opened}});
}

}  // namespace routes

}  // namespace vellumark::clientapi
