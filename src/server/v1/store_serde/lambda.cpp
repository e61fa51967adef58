/*
 * Maps lambdas between the user API and store, including the nested run-at target and LuaRocks
 * modules, and merges updates and imports into stored lambdas. carry_editable holds the nine
 * shared editable fields and calls copy_modules and copy_run_at for the nested parts. convert adds
 * the audit copy and service_id for whole conversions. Each public function writes the trigger
 * type id itself, since the user form has presence and the store form is a plain string.
 */
#include "server/v1/store_serde/lambda.hpp"

#include <type_traits>

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::lambda {

namespace {

template <class To, class From>
To convert_module(const From& from) {
  To out;
  out.set_module(from.module());
  out.set_version(from.version());
  // The map is copied entry by entry; insert skips keys already present, but out starts empty, so
  // every entry lands.
  out.mutable_file_info_ids_by_module()->insert(from.file_info_ids_by_module().begin(),
                                               from.file_info_ids_by_module().end());
  return out;
}

template <class To, class From>
To convert_run_at(const From& from) {
  To out;
  // The oneof members are checked in turn. all_devices carries no data, so calling
  // mutable_all_devices is what selects it. With no member set, the result stays empty too.
  if (from.has_all_devices()) {
    out.mutable_all_devices();
  } else if (from.has_device()) {
    out.mutable_device()->set_device_id(from.device().device_id());
  } else if (from.has_devices()) {
    common::copy_list(from.devices().device_ids(), *out.mutable_devices()->mutable_device_ids());
  } else if (from.has_tagged_devices()) {
    common::copy_list(from.tagged_devices().tag_ids(), *out.mutable_tagged_devices()->mutable_tag_ids());
  }
  return out;
}

template <class To, class From>
void copy_run_at(const From& from, To& to) {
  // Cleared when absent, so an update or import without a run-at removes the stored one instead of
  // keeping it.
  if (from.has_run_at()) {
    using RunAt = std::remove_cvref_t<decltype(to.run_at())>;
    *to.mutable_run_at() = convert_run_at<RunAt>(from.run_at());
  } else {
    to.clear_run_at();
  }
}

template <class From, class To>
void copy_modules(const From& from, To& to) {
  using Module = std::remove_cvref_t<decltype(to.luarocks_modules(0))>;
  // Cleared first because add_luarocks_modules appends: copying two imported modules onto a record
  // holding three would otherwise leave five.
  to.clear_luarocks_modules();
  for (const auto& module : from.luarocks_modules()) *to.add_luarocks_modules() = convert_module<Module>(module);
}

// The nine fields an update and an import copy, but the trigger type id,
// whose form differs.
template <class From, class To>
void carry_editable(const From& from, To& to) {
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.file_info_ids(), *to.mutable_file_info_ids());
  copy_modules(from, to);
  to.set_name(from.name());
  common::copy_owner(from, to);
  copy_run_at(from, to);
  to.set_script(from.script());
  to.set_script_content_type(from.script_content_type());
}

// Every field both forms have but the trigger type id.
template <class From, class To>
void convert(const From& from, To& to) {
  common::copy_audit(from, to);
  carry_editable(from, to);
  ZV_COPY_OPTIONAL(from, to, service_id);
}

}  // namespace

store::v1::Lambda to_store(const user::v1::Lambda& lambda) {
  store::v1::Lambda out;
  convert(lambda, out);
  out.set_trigger_type_id(lambda.trigger_type_id());
  return out;
}

user::v1::Lambda to_user(const store::v1::Lambda& lambda) {
  user::v1::Lambda out;
  convert(lambda, out);
  // An empty stored string is read as no trigger type, so the user field stays absent; for
  // example, a user lambda sent with none is stored as "" and comes back without one.
  if (!lambda.trigger_type_id().empty()) out.set_trigger_type_id(lambda.trigger_type_id());
  // Runs after convert, so whatever the shared audit copy set here is removed.
  out.clear_deleted_by_account_id();
  return out;
}

store::v1::LambdaRunAt run_at_to_store(const user::v1::LambdaRunAt& run_at) {
  return convert_run_at<store::v1::LambdaRunAt>(run_at);
}

user::v1::LambdaRunAt run_at_to_user(const store::v1::LambdaRunAt& run_at) {
  return convert_run_at<user::v1::LambdaRunAt>(run_at);
}

store::v1::LuaRocksModule module_to_store(const user::v1::LuaRocksModule& module) {
  return convert_module<store::v1::LuaRocksModule>(module);
}

user::v1::LuaRocksModule module_to_user(const store::v1::LuaRocksModule& module) {
  return convert_module<user::v1::LuaRocksModule>(module);
}

// Each of the five criteria keeps its name and presence; no other store criterion is set here.
store::v1::LambdaFilter filter_to_store(const user::v1::LambdaFilter& filter) {
  store::v1::LambdaFilter out;
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, trigger_type_id);
  ZV_COPY_OPTIONAL(filter, out, owner_team_id);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  ZV_COPY_OPTIONAL(filter, out, service_id);
  return out;
}

void assign_from_user_pb(store::v1::Lambda& stored, const user::v1::Lambda& update) {
  carry_editable(update, stored);
  stored.set_trigger_type_id(update.trigger_type_id());  // absent reads as ""
}

void assign(store::v1::Lambda& stored, const store::v1::Lambda& imported) {
  carry_editable(imported, stored);
  stored.set_trigger_type_id(imported.trigger_type_id());
}

bool same(const user::v1::Lambda& imported, const store::v1::Lambda& stored) {
  // Short aliases for the long comparison. trigger_type_id is compared as plain strings, so an
  // absent user value equals a stored empty one.
  const auto& a = imported;
  const auto& b = stored;
  return ZV_SAME_OPTIONAL(a, b, description) && common::same_list(a.file_info_ids(), b.file_info_ids()) &&
         a.name() == b.name() && common::same_owner(a, b) && a.script() == b.script() &&
         a.script_content_type() == b.script_content_type() && ZV_SAME_OPTIONAL(a, b, service_id) &&
         a.trigger_type_id() == b.trigger_type_id();
}

}  // namespace zorvan::user_server::v1::store_serde::lambda
