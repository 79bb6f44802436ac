// The record vocabulary: operation names and the JSON payloads of the change-log
// operations that the state database applies (the device payloads are in package
// `devices`). Producers encode with `Encode`, which
// omits empty texts, zero numbers, false booleans and absent lists except for the keys
// every payload always carries; `Decode` reads a missing key as empty, zero or false,
// and fails on text that is not a JSON object or a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace vellumark::changelog {

// Operation names.
namespace op {
inline constexpr std::string_view kMsgAdded = "msg_added";
inline constexpr std::string_view kMsgMoved = "msg_moved";
inline constexpr std::string_view kMsgDeleted = "msg_deleted";
inline constexpr std::string_view kMsgRestored = "msg_restored";
inline constexpr std::string_view kMsgPurged = "msg_purged";
inline constexpr std::string_view kMsgFolderAdded = "msg_folder_added";
inline constexpr std::string_view kFileAdded = "file_added";
inline constexpr std::string_view kFileMoved = "file_moved";
inline constexpr std::string_view kFileDeleted = "file_deleted";
inline constexpr std::string_view kFileRestored = "file_restored";
inline constexpr std::string_view kFilePurged = "file_purged";
inline constexpr std::string_view kFolderCreated = "folder_created";
inline constexpr std::string_view kFolderRenamed = "folder_renamed";
inline constexpr std::string_view kFolderDeleted = "folder_deleted";
inline constexpr std::string_view kAccountAdded = "account_added";
inline constexpr std::string_view kAccountUpdated = "account_updated";
inline constexpr std::string_view kAccountRemoved = "account_removed";
inline constexpr std::string_view kCredentialUpdated = "credential_updated";
inline constexpr std::string_view kCredentialRevoked = "credential_revoked";
inline constexpr std::string_view kCursorAdvanced = "cursor_advanced";
inline constexpr std::string_view kDevicePaired = "device_paired";
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
inline constexpr std::string_view kRetentionRuleSet = "retention_rule_set";
inline constexpr std::string_view kRetentionRuleDeleted = "retention_rule_deleted";
inline constexpr std::string_view kRetentionConfigSet = "retention_config_set";
inline constexpr std::string_view kPurgeConfigSet = "purge_config_set";
}  // namespace op

struct MsgAddedPayload {
  std::string MsgUUID, AccountUUID, FolderUUID, RFC822MessageID, Subject, Sender, Snippet;
  int64_t SentAt = 0;
  int64_t SizeCiphertext = 0;
  bool HasAttachment = false;
  // The digest of the message's content without server-added header fields (lower-case
  // hex SHA-256) and the size of that content; empty and 0 in records written before
  // they were recorded.
  std::string ContentDigest;
  int64_t ContentSize = 0;
  // The message's IMAP flags where it came from ("\Seen \Flagged", one space between
  // flags; "" for none); absent when they are not known (older records, sources without
  // flags).
  std::optional<std::string> Flags;
};

// A message is also in another folder besides its own (a copy of it in another mailbox,
// a further label): for msg_folder_added.
struct MsgFolderPayload {
  std::string MsgUUID, FolderUUID;
};

struct MsgMovedPayload {
  std::string MsgUUID, FolderUUID;
};

// For msg_deleted, msg_restored and msg_purged.
struct MsgDeletedPayload {
  std::string MsgUUID, RuleID;
  int64_t BinnedAt = 0;
  int64_t DeletedAt = 0;  // Unix seconds of the deletion; 0 from older writers
};

struct FileAddedPayload {
  std::string FileUUID, FolderUUID, Name, MIME;
  int64_t SizeCiphertext = 0, CreatedAt = 0, UpdatedAt = 0;
  std::string ContentHash;
};

struct FileMovedPayload {
  std::string FileUUID, FolderUUID, Name;
  int64_t UpdatedAt = 0;
};

// For file_deleted, file_restored and file_purged.
struct FileDeletedPayload {
  std::string FileUUID;
  int64_t DeletedAt = 0;  // Unix seconds of the deletion; 0 from older writers
};

struct FolderCreatedPayload {
  std::string Tree, FolderUUID, ParentUUID, Name, AccountUUID;
};

struct FolderRenamedPayload {
  std::string Tree, FolderUUID, Name;
};

struct FolderDeletedPayload {
  std::string Tree, FolderUUID;
};

struct AccountAddedPayload {
  std::string AccountUUID, DisplayName, Email, Provider, Host;
  int64_t Port = 0;
  bool RequiresAppPW = false;
  std::string CredentialUUID, CredentialType;
  std::string SecretCiphertext;  // standard Base64
  std::string DeviceID;
};

struct AccountUpdatedPayload {
  std::string AccountUUID, DisplayName, Provider, Host;
  int64_t Port = 0;
  bool RequiresAppPW = false;
};

struct AccountRemovedPayload {
  std::string AccountUUID;
};

struct CredentialUpdatedPayload {
  std::string AccountUUID, CredentialUUID, CredentialType;
  std::string SecretCiphertext;  // standard Base64
};

struct CredentialRevokedPayload {
  std::string AccountUUID;
};

struct CursorAdvancedPayload {
  std::string AccountUUID, FolderUUID;
  int64_t UIDValidity = 0, UIDNext = 0;
  std::string HistoryID;
};

struct RetentionRulePayload {
  std::string RuleID, Name;
  bool Enabled = false;
  int64_t MaxAgeDays = 0;
  std::string SenderKind, SenderValue;
  std::optional<std::vector<std::string>> Folders;  // absent: no list
  std::string CreatedDeviceID;
  int64_t CreatedAt = 0;
};

struct RetentionRuleDeletedPayload {
  std::string RuleID;
};

struct RetentionConfigPayload {
  int64_t GraceDays = 0;
};

struct PurgeConfigPayload {
  bool Enabled = false;
  int64_t OlderThanDays = 0;
};

// `DecodeWithoutFastPath` is the general decoder that `Decode` falls back to for input
// of an unusual shape; it gives the same result and exists for tests.
#define VL_CHANGELOG_PAYLOAD(T)                \
  std::string Encode(const T& p);              \
  base::Status Decode(base::ByteView b, T* p); \
  base::Status DecodeWithoutFastPath(base::ByteView b, T* p);
VL_CHANGELOG_PAYLOAD(MsgAddedPayload)
VL_CHANGELOG_PAYLOAD(MsgMovedPayload)
VL_CHANGELOG_PAYLOAD(MsgFolderPayload)
VL_CHANGELOG_PAYLOAD(MsgDeletedPayload)
VL_CHANGELOG_PAYLOAD(FileAddedPayload)
VL_CHANGELOG_PAYLOAD(FileMovedPayload)
VL_CHANGELOG_PAYLOAD(FileDeletedPayload)
VL_CHANGELOG_PAYLOAD(FolderCreatedPayload)
VL_CHANGELOG_PAYLOAD(FolderRenamedPayload)
VL_CHANGELOG_PAYLOAD(FolderDeletedPayload)
VL_CHANGELOG_PAYLOAD(AccountAddedPayload)
VL_CHANGELOG_PAYLOAD(AccountUpdatedPayload)
VL_CHANGELOG_PAYLOAD(AccountRemovedPayload)
VL_CHANGELOG_PAYLOAD(CredentialUpdatedPayload)
VL_CHANGELOG_PAYLOAD(CredentialRevokedPayload)
VL_CHANGELOG_PAYLOAD(CursorAdvancedPayload)
VL_CHANGELOG_PAYLOAD(RetentionRulePayload)
VL_CHANGELOG_PAYLOAD(RetentionRuleDeletedPayload)
VL_CHANGELOG_PAYLOAD(RetentionConfigPayload)
VL_CHANGELOG_PAYLOAD(PurgeConfigPayload)
#undef VL_CHANGELOG_PAYLOAD

}  // namespace vellumark::changelog
