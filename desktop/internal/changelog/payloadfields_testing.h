// Every field of a payload as one comparable tuple, for the tests and the fuzz target
// that check the two payload decoders against each other.
#pragma once

#include <tuple>

#include "desktop/internal/changelog/payloads.h"

namespace vellumark::changelog::testutil {

inline auto Fields(const MsgAddedPayload& p) {
  return std::tie(p.MsgUUID, p.AccountUUID, p.FolderUUID, p.RFC822MessageID, p.Subject, p.Sender,
                  p.Snippet, p.SentAt, p.SizeCiphertext, p.HasAttachment, p.ContentDigest,
                  p.ContentSize, p.Flags);
}

inline auto Fields(const CursorAdvancedPayload& p) {
  return std::tie(p.AccountUUID, p.FolderUUID, p.UIDValidity, p.UIDNext, p.HistoryID);
}

inline auto Fields(const RetentionRulePayload& p) {
  return std::tie(p.RuleID, p.Name, p.Enabled, p.MaxAgeDays, p.SenderKind, p.SenderValue, p.Folders,
                  p.CreatedDeviceID, p.CreatedAt);
}

}  // namespace vellumark::changelog::testutil
