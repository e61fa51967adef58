#include "server/v1/store_serde/account.hpp"

#include <algorithm>

namespace zorvan::user_server::v1::store_serde::account {
namespace {

// The fields both records share, moved from `from` to `to`.
template <class To, class From>
void move_shared(To& to, From& from) {
  to.set_id(std::move(*from.mutable_id()));
  if (from.has_email()) to.set_email(std::move(*from.mutable_email()));
  to.set_email_confirmed(from.email_confirmed());
  if (from.has_first()) to.set_first(std::move(*from.mutable_first()));
  if (from.has_last()) to.set_last(std::move(*from.mutable_last()));
  to.mutable_linked_account_ids()->Swap(from.mutable_linked_account_ids());
  to.mutable_role_ids()->Swap(from.mutable_role_ids());
  to.mutable_service_instance_ids()->Swap(from.mutable_service_instance_ids());
  to.mutable_team_ids()->Swap(from.mutable_team_ids());
  if (from.has_created_at()) to.mutable_created_at()->Swap(from.mutable_created_at());
  if (from.has_deleted_at()) to.mutable_deleted_at()->Swap(from.mutable_deleted_at());
  if (from.has_updated_at()) to.mutable_updated_at()->Swap(from.mutable_updated_at());
  to.set_username(std::move(*from.mutable_username()));
}

template <class A, class B>
bool same_optional(bool has_a, const A& a, bool has_b, const B& b) {
  return has_a == has_b && (!has_a || a == b);
}

template <class L1, class L2>
bool same_list(const L1& a, const L2& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

store::v1::Account to_store(user::v1::Account account) {
  store::v1::Account out;
  move_shared(out, account);
  return out;
}

user::v1::Account to_user(store::v1::Account account) {
  user::v1::Account out;
  move_shared(out, account);
  return out;
}

store::v1::AccountFilter filter_to_store(const user::v1::AccountFilter& filter) {
  store::v1::AccountFilter out;
  if (filter.has_email()) out.set_email(filter.email());
  return out;
}

bool same(const user::v1::Account& imported, const store::v1::Account& stored) {
  return same_optional(imported.has_email(), imported.email(), stored.has_email(), stored.email()) &&
         imported.email_confirmed() == stored.email_confirmed() &&
         same_optional(imported.has_first(), imported.first(), stored.has_first(), stored.first()) &&
         same_optional(imported.has_last(), imported.last(), stored.has_last(), stored.last()) &&
         same_list(imported.linked_account_ids(), stored.linked_account_ids()) &&
         same_list(imported.role_ids(), stored.role_ids()) &&
         same_list(imported.service_instance_ids(), stored.service_instance_ids()) &&
         same_list(imported.team_ids(), stored.team_ids()) && imported.username() == stored.username();
}

void assign(store::v1::Account& stored, const store::v1::Account& source) {
  if (source.has_email()) stored.set_email(source.email());
  else stored.clear_email();
  stored.set_email_confirmed(source.email_confirmed());
  if (source.has_first()) stored.set_first(source.first());
  else stored.clear_first();
  if (source.has_last()) stored.set_last(source.last());
  else stored.clear_last();
  *stored.mutable_linked_account_ids() = source.linked_account_ids();
  *stored.mutable_role_ids() = source.role_ids();
  *stored.mutable_service_instance_ids() = source.service_instance_ids();
  *stored.mutable_team_ids() = source.team_ids();
  stored.set_username(source.username());
}

}  // namespace zorvan::user_server::v1::store_serde::account
