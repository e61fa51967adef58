/*
 * Moves data source records between the user and store forms through shared templates.
 * carry_content writes the editable content, and carry_all adds the id, owner and audit fields for
 * full conversions. The update merge and the import copy write content onto a stored record, the
 * merge also taking the owner.
 */
#include "server/v1/store_serde/data_source.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::data_source {

namespace {

template <class From, class To>
void carry_content(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  // name, type and url are written as read, with no presence test, so the target always takes the
  // source's value, empty included.
  to.set_name(from.name());
  // Clearing before inserting replaces the properties whole; without it, keys of the stored record
  // that the source lacks would survive a merge.
  to.mutable_properties()->clear();
  to.mutable_properties()->insert(from.properties().begin(), from.properties().end());
  // The type enum differs between forms, so its number is cast across unchanged.
  to.set_type(static_cast<typename To::Type>(from.type()));
  to.set_url(from.url());
}

template <class From, class To>
void carry_all(const From& from, To& to) {
  to.set_id(from.id());
  carry_content(from, to);
  common::copy_owner(from, to);
  ZV_COPY_OPTIONAL_MESSAGE(from, to, created_at);
  to.set_created_by_account_id(from.created_by_account_id());
  ZV_COPY_OPTIONAL_MESSAGE(from, to, updated_at);
  ZV_COPY_OPTIONAL(from, to, updated_by_account_id);
  ZV_COPY_OPTIONAL_MESSAGE(from, to, deleted_at);
}

}  // namespace

store::v1::DataSource to_store(const user::v1::DataSource& source) {
  store::v1::DataSource out;
  carry_all(source, out);
  return out;
}

user::v1::DataSource to_user(const store::v1::DataSource& source) {
  user::v1::DataSource out;
  carry_all(source, out);
  return out;
}

store::v1::DataSourceFilter filter_to_store(const user::v1::DataSourceFilter& filter) {
  store::v1::DataSourceFilter out;
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  return out;
}

void assign_from_user_pb(store::v1::DataSource& stored, const user::v1::DataSource& update) {
  carry_content(update, stored);
  common::copy_owner(update, stored);
}

void assign(store::v1::DataSource& stored, const store::v1::DataSource& imported) { carry_content(imported, stored); }

bool same(const user::v1::DataSource& imported, const store::v1::DataSource& stored) {
  // Keys are unique, so equal sizes plus every imported key found with the same value means both
  // hold the same entries; {a: 1} against {a: 2} fails on the value.
  if (imported.properties().size() != stored.properties().size()) return false;
  for (const auto& [key, value] : imported.properties()) {
    const auto found = stored.properties().find(key);
    if (found == stored.properties().end() || found->second != value) return false;
  }
  return ZV_SAME_OPTIONAL(imported, stored, description) && imported.name() == stored.name() &&
         static_cast<int>(imported.type()) == static_cast<int>(stored.type()) && imported.url() == stored.url();
}

}  // namespace zorvan::user_server::v1::store_serde::data_source
