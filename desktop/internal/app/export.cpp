// Exporting archived mail as an mbox file.
#include "desktop/internal/app/export.h"

#include <algorithm>

#include "base/format.h"
#include "desktop/internal/mailio/mbox.h"

namespace vellumark::app {

namespace {

constexpr int64_t kExportPage = 500;

// The address inside a sender text ("Name <a@b>" or "a@b"), for the separator line.
std::string EnvelopeSender(std::string_view sender) {
  size_t lt = sender.rfind('<');
  size_t gt = sender.rfind('>');
  std::string_view a = sender;
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    a = sender.substr(lt + 1, gt - lt - 1);
  }
  if (a.empty() || a.find(' ') != std::string_view::npos || a.find('@') == std::string_view::npos) {
    return "MAILER-DAEMON";
  }
  return std::string(a);
}

}  // namespace

base::Result<ExportResult> Exporter::ExportMbox(
    const base::Context& ctx, std::string_view folder, std::string_view account,
    const std::string& dir, std::string_view name,
    const std::function<void(int64_t, int64_t)>& progress) {
  // The list first (metadata only), then the messages one by one. Without a folder,
  // the folders of the account (or of every account) one after the other.
  std::vector<std::pair<std::string, std::string>> lists;  // folder, account
  if (!folder.empty()) {
    lists.emplace_back(folder, account);
  } else {
    std::vector<std::string> accounts;
    if (!account.empty()) {
      accounts.emplace_back(account);
    } else {
      auto listed = VL_TRYF(cfg_.Store->ListAccounts(ctx), "app: list accounts: %w");
      for (const auto& a : listed) accounts.push_back(a.UUID);
    }
    for (const auto& a : accounts) {
      auto folders = VL_TRYF(cfg_.Store->ListMailFolders(ctx, a), "app: list folders: %w");
      for (const auto& f : folders) lists.emplace_back(f.UUID, a);
    }
  }
  std::vector<statedb::MessageView> all;
  for (const auto& [f, a] : lists) {
    for (int64_t offset = 0;; offset += kExportPage) {
      auto page = VL_TRYF(cfg_.Store->ListMessages(ctx, f, kExportPage, offset, a),
                          "app: list messages: %w");
      bool last = static_cast<int64_t>(page.size()) < kExportPage;
      for (auto& m : page) all.push_back(std::move(m));
      if (last) break;
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.SentAt < b.SentAt; });
  auto file = VL_TRYF(base::CreateUnique(dir, name), "app: export: %w");
  std::string path = file.path();
  mailio::MboxWriter writer(std::move(file));
  // The writer removes its file unless it was closed.
  auto fail = [](base::Error err) -> base::Result<ExportResult> {
    return base::Fail(std::move(err));
  };
  int64_t done = 0;
  for (const auto& m : all) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    auto raw = reader_->RawMessage(ctx, m.UUID);
    if (!raw) return fail(base::Errorf("app: export message %s: %w", m.UUID, raw.error()));
    auto st = writer.Add(
        *raw, mailio::EnvelopeFor(EnvelopeSender(m.Sender), std::max<int64_t>(m.SentAt, 0)));
    base::Wipe(*raw);
    if (!st) return fail(base::Errorf("app: export: %w", st.error()));
    ++done;
    if (progress) progress(done, static_cast<int64_t>(all.size()));
  }
  if (auto st = writer.Close(); !st) return fail(base::Errorf("app: export: %w", st.error()));
  return ExportResult{path, done};
}

}  // namespace vellumark::app
