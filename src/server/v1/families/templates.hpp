#pragma once

// The template RPCs. A template is a named text the server stores and never
// interprets, optionally tied to a service. Any authenticated account may
// create one; only its creator may change or delete it; its creator and the
// built-in administrator may read it.

#include <string_view>
#include <vector>

#include "backend/store_rpc/template.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/template.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/template_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::templates {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::templates";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// A non-empty name, and a service that exists when one is named (an empty
// `service_id` is looked up too). A lookup failure other than NotFound is
// logged ("Failure looking up service") and is the result.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Template& record,
                                                          std::string_view caller, const store::v1::Template* stored);

// The family description (server/v1/kit/crud.hpp). Templates belong to their creator.
struct TemplateFamily {
  using User = user::v1::Template;
  using Stored = store::v1::Template;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a template";
  static constexpr std::string_view noun = "template";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::Template>;
  static constexpr const auto& find = store_rpc::find_template;
  static constexpr const auto& find_many = store_rpc::find_templates;
  static constexpr const auto& create = store_rpc::create_template;
  static constexpr const auto& update = store_rpc::update_template;
  static constexpr const auto& remove = store_rpc::delete_template;
  static const auto& record(const auto& message) { return message.template_(); }
  static auto* mutable_record(auto& message) { return message.mutable_template_(); }
  static bool has_record(const auto& message) { return message.has_template_(); }
  static auto* mutable_records(auto& message) { return message.mutable_templates(); }
  static constexpr auto to_store = &store_serde::template_::to_store;
  static constexpr auto to_user = &store_serde::template_::to_user;
  static constexpr auto filter_to_store = &store_serde::template_::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::template_::assign_from_user_pb;
  static constexpr auto validate = &templates::validate;
};

}  // namespace zorvan::user_server::v1::templates
