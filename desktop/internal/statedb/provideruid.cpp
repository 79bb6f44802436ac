// The provider UIDs of archived messages: device-local, written by the archiving run.
#include "desktop/internal/statedb/db.h"

namespace vellumark::statedb {

base::Status DB::SetProviderUIDs(const base::Context& ctx,
                                 std::span<const std::pair<std::string, uint32_t>> uids,
                                 uint32_t uidvalidity) {
  VL_TRY(ctx.Err());
  if (uids.empty()) return base::Ok();
  Conn c = Acquire();
  auto tx = VL_TRY(Tx::Begin(c));
  auto st =
      VL_TRY(c.Prepare("UPDATE messages SET provider_uid = ?, uidvalidity = ? WHERE msg_uuid = ?"));
  for (const auto& [msg, uid] : uids) {
    VL_TRY(st.Bind({Int(uid), Int(uidvalidity), Text(msg)}));
    VL_TRY(st.Step());
    st.Reset();
  }
  return tx.Commit();
}

}  // namespace vellumark::statedb
