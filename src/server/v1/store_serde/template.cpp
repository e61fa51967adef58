/*
 * Converts template records between user and store forms, and merges or compares their three
 * editable fields: contents, name and service_id. One template, copy_editable, serves the full
 * conversion, the update merge and the import copy; convert adds only the audit fields.
 */
#include "server/v1/store_serde/template.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::template_ {

namespace {

// The editable fields, the same in both directions and in both copies.
template <class From, class To>
void copy_editable(const From& from, To& to) {
  // Contents and name are plain values, copied even when empty.
  to.set_contents(from.contents());
  to.set_name(from.name());
  // Presence is carried, so in a merge an absent service_id clears the stored one.
  ZV_COPY_OPTIONAL(from, to, service_id);
}

template <class To, class From>
To convert(const From& from) {
  To to;
  common::copy_audit(from, to);
  copy_editable(from, to);
  return to;
}

}  // namespace

store::v1::Template to_store(const user::v1::Template& record) { return convert<store::v1::Template>(record); }

user::v1::Template to_user(const store::v1::Template& record) { return convert<user::v1::Template>(record); }

store::v1::TemplateFilter filter_to_store(const user::v1::TemplateFilter& filter) {
  store::v1::TemplateFilter out;
  // A "me" value passes through as it stands, and absent fields stay absent.
  ZV_COPY_OPTIONAL(filter, out, created_by_account_id);
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, service_id);
  return out;
}

void assign_from_user_pb(store::v1::Template& stored, const user::v1::Template& record) {
  copy_editable(record, stored);
}

void assign(store::v1::Template& stored, const store::v1::Template& imported) { copy_editable(imported, stored); }

bool same(const user::v1::Template& imported, const store::v1::Template& stored) {
  // Exact comparisons: contents that differ only in whitespace count as different.
  return imported.contents() == stored.contents() && imported.name() == stored.name() &&
         ZV_SAME_OPTIONAL(imported, stored, service_id);
}

}  // namespace zorvan::user_server::v1::store_serde::template_
