// The state database's names for the record vocabulary of package `changelog`.
#pragma once

#include "desktop/internal/changelog/payloads.h"

namespace vellumark::statedb {

namespace op = changelog::op;

using changelog::AccountAddedPayload;
using changelog::AccountRemovedPayload;
using changelog::AccountUpdatedPayload;
using changelog::CredentialRevokedPayload;
using changelog::CredentialUpdatedPayload;
using changelog::CursorAdvancedPayload;
using changelog::Decode;
using changelog::DecodeWithoutFastPath;
using changelog::Encode;
using changelog::FileAddedPayload;
using changelog::FileDeletedPayload;
using changelog::FileMovedPayload;
using changelog::FolderCreatedPayload;
using changelog::FolderDeletedPayload;
using changelog::FolderRenamedPayload;
using changelog::MsgAddedPayload;
using changelog::MsgDeletedPayload;
using changelog::MsgMovedPayload;
using changelog::PurgeConfigPayload;
using changelog::RetentionConfigPayload;
using changelog::RetentionRuleDeletedPayload;
using changelog::RetentionRulePayload;

}  // namespace vellumark::statedb
