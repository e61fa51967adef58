#pragma once

// Conversions of template records between the user API and the store.

#include "zorvan/store/v1/template.pb.h"
#include "zorvan/user/v1/template.pb.h"
#include "zorvan/user/v1/template_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::template_ {

// Every field carried over unchanged, presence kept.
store::v1::Template to_store(const user::v1::Template& record);
user::v1::Template to_user(const store::v1::Template& record);

// The list filter: `created_by_account_id`, `name` and `service_id` as they
// are, present or absent ("me" is not replaced).
store::v1::TemplateFilter filter_to_store(const user::v1::TemplateFilter& filter);

// Update merge: `name`, `contents` and `service_id` of `record` replace the
// stored ones (an absent `service_id` removes the stored one); every other
// stored field stays.
void assign_from_user_pb(store::v1::Template& stored, const user::v1::Template& record);

// Import copy: the same three fields from the imported template.
void assign(store::v1::Template& stored, const store::v1::Template& imported);

// Whether the imported template has the stored `contents`, `name` and
// `service_id` (absent and empty differ).
bool same(const user::v1::Template& imported, const store::v1::Template& stored);

}  // namespace zorvan::user_server::v1::store_serde::template_
