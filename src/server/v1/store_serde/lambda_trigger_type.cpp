/*
 * Maps lambda trigger types between user API and store protobuf records through two templates.
 * carry_editable moves the five editable fields, and convert adds the audit fields on top for
 * whole-record conversion. The update merge and the import copy call carry_editable alone, so the
 * stored id and audit fields survive them. same compares exactly the fields carry_editable writes.
 */
#include "server/v1/store_serde/lambda_trigger_type.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::lambda_trigger_type {

namespace {

// The five fields an update and an import copy.
template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  to.set_name(from.name());
  common::copy_owner(from, to);
  ZV_COPY_OPTIONAL(from, to, script);
  ZV_COPY_OPTIONAL(from, to, script_content_type);
}

template <class From, class To>
To convert(const From& from) {
  To out;
  common::copy_audit(from, out);
  carry_editable(from, out);
  return out;
}

}  // namespace

// Both directions share convert; the explicit template arguments name the source type, then the
// target type.
store::v1::LambdaTriggerType to_store(const user::v1::LambdaTriggerType& trigger_type) {
  return convert<user::v1::LambdaTriggerType, store::v1::LambdaTriggerType>(trigger_type);
}

user::v1::LambdaTriggerType to_user(const store::v1::LambdaTriggerType& trigger_type) {
  return convert<store::v1::LambdaTriggerType, user::v1::LambdaTriggerType>(trigger_type);
}

// Only owner_team_id and owner_account_id are read from the user filter.
store::v1::LambdaTriggerTypeFilter filter_to_store(const user::v1::LambdaTriggerTypeFilter& filter) {
  store::v1::LambdaTriggerTypeFilter out;
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  return out;
}

void assign_from_user_pb(store::v1::LambdaTriggerType& stored, const user::v1::LambdaTriggerType& update) {
  carry_editable(update, stored);
}

void assign(store::v1::LambdaTriggerType& stored, const store::v1::LambdaTriggerType& imported) {
  carry_editable(imported, stored);
}

// The aliases keep the long chained comparison short. The checks follow carry_editable's field
// order, and && stops at the first mismatch.
bool same(const user::v1::LambdaTriggerType& imported, const store::v1::LambdaTriggerType& stored) {
  const auto& a = imported;
  const auto& b = stored;
  return ZV_SAME_OPTIONAL(a, b, description) && a.name() == b.name() && common::same_owner(a, b) &&
         ZV_SAME_OPTIONAL(a, b, script) && ZV_SAME_OPTIONAL(a, b, script_content_type);
}

}  // namespace zorvan::user_server::v1::store_serde::lambda_trigger_type
