/*
 * Maps file group records between the user API and store, and merges updates and imports.
 * copy_editable holds description, file_info_ids and name. convert adds the shared audit copy on a
 * fresh record, while assign_from_user_pb and assign apply only copy_editable, so the stored id
 * and audit fields are not written.
 */
#include "server/v1/store_serde/file_group.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::file_group {

namespace {

// The editable fields, the same in both directions and in both copies.
template <class From, class To>
void copy_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.file_info_ids(), *to.mutable_file_info_ids());
  to.set_name(from.name());
}

// To is listed first so callers name only the result type and From is deduced from the argument.
template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::FileGroup to_store(const user::v1::FileGroup& record) { return convert<store::v1::FileGroup>(record); }

user::v1::FileGroup to_user(const store::v1::FileGroup& record) { return convert<user::v1::FileGroup>(record); }

// The argument is ignored: the store filter is always default-constructed.
store::v1::FileGroupFilter filter_to_store(const user::v1::FileGroupFilter&) { return {}; }

void assign_from_user_pb(store::v1::FileGroup& stored, const user::v1::FileGroup& record) {
  copy_editable(record, stored);
}

void assign(store::v1::FileGroup& stored, const store::v1::FileGroup& imported) { copy_editable(imported, stored); }

bool same(const user::v1::FileGroup& imported, const store::v1::FileGroup& stored) {
  return ZV_SAME_OPTIONAL(imported, stored, description) &&
         common::same_list(imported.file_info_ids(), stored.file_info_ids()) && imported.name() == stored.name();
}

}  // namespace zorvan::user_server::v1::store_serde::file_group
