#include "server/v1/store_serde/role.hpp"

#include <utility>

namespace zorvan::user_server::v1::store_serde::role {

namespace {

// The move shared by both directions (same fields under the same names).
template <class To, class From>
To move_role(From from) {
  To to;
  to.set_id(std::move(*from.mutable_id()));
  to.set_name(std::move(*from.mutable_name()));
  to.set_display_name(std::move(*from.mutable_display_name()));
  if (from.has_created_at()) to.mutable_created_at()->Swap(from.mutable_created_at());
  to.set_created_by_account_id(std::move(*from.mutable_created_by_account_id()));
  if (from.has_deleted_at()) to.mutable_deleted_at()->Swap(from.mutable_deleted_at());
  if (from.has_updated_at()) to.mutable_updated_at()->Swap(from.mutable_updated_at());
  if (from.has_updated_by_account_id()) to.set_updated_by_account_id(std::move(*from.mutable_updated_by_account_id()));
  return to;
}

}  // namespace

store::v1::Role to_store(user::v1::Role role) { return move_role<store::v1::Role>(std::move(role)); }

user::v1::Role to_user(store::v1::Role role) { return move_role<user::v1::Role>(std::move(role)); }

void assign_from_user_pb(store::v1::Role& stored, user::v1::Role role) {
  stored.set_display_name(std::move(*role.mutable_display_name()));
  stored.set_name(std::move(*role.mutable_name()));
}

void assign(store::v1::Role& stored, const store::v1::Role& imported) {
  stored.set_name(imported.name());
  stored.set_display_name(imported.display_name());
}

bool same(const store::v1::Role& stored, const user::v1::Role& imported) {
  return stored.name() == imported.name() && stored.display_name() == imported.display_name();
}

}  // namespace zorvan::user_server::v1::store_serde::role
