/*
 * Converts tags between the user API and the store. copy_editable moves name, description and
 * html_color, and convert adds the audit fields for whole-record conversion. The update merge and
 * import copy use copy_editable alone, so id and audit fields stay as stored. same compares the
 * three fields copy_editable writes.
 */
#include "server/v1/store_serde/tag.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::tag {

namespace {

// The editable fields, the same in both directions and in both copies.
template <class From, class To>
void copy_editable(const From& from, To& to) {
  // name is a plain set, while description and html_color go through the optional macro.
  to.set_name(from.name());
  ZV_COPY_OPTIONAL(from, to, description);
  ZV_COPY_OPTIONAL(from, to, html_color);
}

template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::Tag to_store(const user::v1::Tag& tag) { return convert<store::v1::Tag>(tag); }

user::v1::Tag to_user(const store::v1::Tag& tag) { return convert<user::v1::Tag>(tag); }

store::v1::TagFilter filter_to_store(const user::v1::TagFilter& filter) {
  store::v1::TagFilter out;
  // Only the id list is read; an empty list gives a filter with no ids.
  common::copy_list(filter.ids(), *out.mutable_ids());
  return out;
}

void assign_from_user_pb(store::v1::Tag& stored, const user::v1::Tag& tag) { copy_editable(tag, stored); }

void assign(store::v1::Tag& stored, const store::v1::Tag& imported) { copy_editable(imported, stored); }

bool same(const user::v1::Tag& imported, const store::v1::Tag& stored) {
  return imported.name() == stored.name() && ZV_SAME_OPTIONAL(imported, stored, description) &&
         ZV_SAME_OPTIONAL(imported, stored, html_color);
}

}  // namespace zorvan::user_server::v1::store_serde::tag
