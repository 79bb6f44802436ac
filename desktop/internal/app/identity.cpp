/*
 * Reduces a raw message to a normalised text, hashes it, and uses that digest to choose the id
 * under which a fetched message is archived. MessageUUID looks for a match first in the current
 * batch, then in the batch ahead of it, then in the store, and derives a new id only when none of
 * them has one. ArchivedDigest supplies the digests of stored messages, opening the archived
 * object where none was recorded. New decisions live only in the BatchIdentities passed in, so all
 * calls for one batch must share it.
 */
#include "desktop/internal/app/identity.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "desktop/internal/sync/message_uuid.h"

namespace vellumark::app {

namespace {

// Entries must be lower case, since ServerAddedField lowers only the name it is given. Adding or
// removing one changes the digest of messages that carry the field, so they stop matching digests
// already stored.
constexpr std::string_view kServerAdded[] = {
    "received",         "return-path",       "delivered-to",   "x-original-to", "status",
    "x-status",         "x-keywords",        "x-uid",          "x-imap",        "x-imapbase",
    "x-mozilla-status", "x-mozilla-status2", "x-gmail-labels", "x-gm-thrid",    "x-gm-msgid",
    "x-gm-labels",      "content-length",    "lines",
};

// The next line of `text` from `*pos` without its line end (LF or CRLF); `*pos` moves
// past the line end.
std::string_view NextLine(std::string_view text, size_t* pos) {
  size_t start = *pos;
  size_t lf = text.find('\n', start);
  // A last line without LF runs to the end of the text, and `*pos` then equals the size, which
  // ends the callers' loops.
  size_t end = lf == std::string_view::npos ? text.size() : lf;
  *pos = lf == std::string_view::npos ? text.size() : lf + 1;
  std::string_view line = text.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool ServerAddedField(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kServerAdded), std::end(kServerAdded), lower) !=
         std::end(kServerAdded);
}

ContentDigest DigestMessage(base::ByteView raw) {
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // This prefix and its NUL are hashed too and add 13 bytes to Size.
  std::string out = "msgdigest/v1";
  out.push_back('\0');
  size_t pos = 0;
  bool first = true;
  bool keep = true;  // whether the current field (with its continuation lines) is kept
  // The header, field by field.
  while (pos < text.size()) {
    size_t before = pos;
    std::string_view line = NextLine(text, &pos);
    if (line.empty()) break;  // the end of the header
    // Only the very first line is skipped. Its time of day holds colons, so it would otherwise
    // pass as a header field and alter the digest.
    if (first && line.starts_with("From ")) {
      first = false;
      continue;
    }
    first = false;
    // A folded line follows the decision made for its field: after a dropped "Received: a", the
    // line "\tby b" is dropped as well.
    bool continuation = line.front() == ' ' || line.front() == '\t';
    if (!continuation) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        // Not a header line: what follows is body.
        pos = before;
        break;
      }
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      keep = !ServerAddedField(name);
    }
    if (keep) {
      out.append(line);
      out.push_back('\n');
    }
  }
  // Written however the header ended. For "Subject: a", an empty line and "hi", the text is 13 +
  // 11 + 1 + 2 = 27 bytes, with or without a final line end.
  out.push_back('\n');
  // The body, lines read the same way, trailing empty lines dropped.
  std::string body;
  while (pos < text.size()) {
    body.append(NextLine(text, &pos));
    body.push_back('\n');
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  out.append(body);
  auto sum = crypto::Sha256(base::AsBytes(out));
  ContentDigest d;
  d.Hex = base::HexEncode(base::ByteView(sum.data(), sum.size()));
  d.Size = static_cast<int64_t>(out.size());
  return d;
}

// Ids are derived from this text and from DigestIdentity's, so changing either gives the same
// content a different id.
std::string TwinIdentity(std::string_view message_id, const ContentDigest& d) {
  std::string s(message_id);
  s += "\nsha256:";
  s += d.Hex;
  return s;
}

std::string DigestIdentity(const ContentDigest& d) { return "sha256:" + d.Hex; }

}  // namespace vellumark::app

// --- Deciding a fetched message's id from what is archived ----------------------------

namespace vellumark::app {

base::Result<std::optional<ContentDigest>> Identities::ArchivedDigest(const base::Context& ctx,
                                                                      const std::string& msg_uuid,
                                                                      const std::string& known_hex,
                                                                      int64_t known_size) {
  if (!known_hex.empty()) return std::optional<ContentDigest>(ContentDigest{known_hex, known_size});
  // An empty optional means unknown, not failure; a failed download or decryption is an error and
  // makes MessageUUID fail too.
  if (cfg_.Objects == nullptr) return std::optional<ContentDigest>();
  auto sealed = VL_TRYF(cfg_.Objects->GetObject(ctx, msg_uuid), "app: fetch archived copy: %w");
  auto raw =
      VL_TRYF(cipher_.Open(crypto::kKindMsg, msg_uuid, sealed), "app: decrypt archived copy: %w");
  ContentDigest d = DigestMessage(raw);
  base::Wipe(raw);
  auto st = cfg_.Store->SetContentDigest(ctx, msg_uuid, d.Hex, d.Size);
  // Failing to store the digest is only logged, because the result is already computed.
  if (!st) base::Logf("app: keep content digest of %s: %v", msg_uuid, st.error());
  return std::optional<ContentDigest>(std::move(d));
}

base::Result<std::string> Identities::MessageUUID(const base::Context& ctx,
                                                  const std::string& account,
                                                  const std::string& message_id,
                                                  const ContentDigest& digest, int64_t raw_size,
                                                  BatchIdentities& batch, bool* archived) {
  *archived = false;
  // The store records sealed sizes, so the raw size is converted before comparing: with an
  // overhead of 40, 1000 raw bytes compare as 1040.
  int64_t sealed_size = static_cast<int64_t>(msg_overhead_) + raw_size;
  if (message_id.empty()) {
    // `*archived` becomes true only on a store match; ids returned from a batch's decisions leave
    // it false.
    if (auto it = batch.byDigest.find(digest.Hex); it != batch.byDigest.end()) return it->second;
    if (const BatchIdentities* e = batch.earlier) {
      if (auto it = e->byDigest.find(digest.Hex); it != e->byDigest.end()) return it->second;
    }
    std::string id = VL_TRY(cfg_.Store->MessageByDigest(ctx, account, digest.Hex));
    if (id.empty()) {
      // Archived before digests were recorded: same size, same content?
      auto older = VL_TRY(cfg_.Store->UndigestedWithoutMessageID(ctx, account, sealed_size));
      for (const auto& candidate : older) {
        // The empty known digest forces a read of the archived object. Without a fetcher the
        // candidate is passed over, as equal size alone is no proof here.
        auto d = VL_TRY(ArchivedDigest(ctx, candidate, "", 0));
        if (d && d->Hex == digest.Hex) {
          id = candidate;
          break;
        }
      }
    }
    *archived = !id.empty();
    if (id.empty()) id = VL_TRY(sync::DeriveMessageUUID(account, DigestIdentity(digest)));
    batch.byDigest.emplace(digest.Hex, id);
    return id;
  }

  std::string first = VL_TRY(sync::DeriveMessageUUID(account, message_id));
  bool first_taken = false;
  auto& decided = batch.byMessageID[message_id];
  for (const auto& [hex, id] : decided) {
    if (hex == digest.Hex) return id;
    // Only an id equal to `first` blocks it; a twin's id in the list does not.
    first_taken = first_taken || id == first;
  }
  // Only one batch back is consulted, so older decisions must already be in the store to be seen.
  if (const BatchIdentities* e = batch.earlier) {
    if (auto it = e->byMessageID.find(message_id); it != e->byMessageID.end()) {
      for (const auto& [hex, id] : it->second) {
        if (hex == digest.Hex) return id;
        first_taken = first_taken || id == first;
      }
    }
  }
  auto copies = VL_TRY(cfg_.Store->MessagesByMessageID(ctx, account, message_id));
  for (const auto& c : copies) {
    if (c.MsgUUID == first) first_taken = true;
    auto d = VL_TRY(ArchivedDigest(ctx, c.MsgUUID, c.ContentDigest, c.ContentSize));
    // Without its digest (no way to read the archived copy here), a copy of the same
    // size is taken for the same message, as before digests were kept.
    bool same = d ? d->Hex == digest.Hex : c.SizeCiphertext == sealed_size;
    if (same) {
      decided.emplace_back(digest.Hex, c.MsgUUID);
      *archived = true;
      return c.MsgUUID;
    }
  }
  // No known copy has this content. If M was decided for digest A, a message with M and digest B
  // finds `first` taken and gets the twin id; had nothing held `first`, it would get that.
  std::string id = first_taken
                       ? VL_TRY(sync::DeriveMessageUUID(account, TwinIdentity(message_id, digest)))
                       : first;
  decided.emplace_back(digest.Hex, id);
  return id;
}

}  // namespace vellumark::app
