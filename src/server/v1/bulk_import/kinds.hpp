/*
 * Describes each of the 21 import kinds as a struct of static members over its family's records,
 * for the generic step templates to read. Every row gives a log target and word, accessors for the
 * request list, the answer's id lists and its validation-error map, and the family's Validate
 * handler, change test (same) and copy (assign). A row adds a hook only where its kind departs
 * from the common step, and the step finds a hook by whether the call to it compiles. The two
 * Order type lists name the kinds for validation and for writing, in the same sequences as the
 * arrays in bulk_import.cpp.
 */
#pragma once

// The kinds of the bulk import: one row each, read by the step in step.hpp.
// A row names the family and the kind's lists, log texts and departures from
// the common step; the family's own Validate handler, conversions, change
// test and copy do the work.

#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "backend/clients.hpp"
#include "server/v1/accounts.hpp"
#include "server/v1/acl_check.hpp"
#include "server/v1/api_keys.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/chasses.hpp"
#include "server/v1/chassis_types.hpp"
#include "server/v1/data_sources.hpp"
#include "server/v1/device_types.hpp"
#include "server/v1/devices.hpp"
#include "server/v1/facilities.hpp"
#include "server/v1/file_groups.hpp"
#include "server/v1/hat_types.hpp"
#include "server/v1/hats.hpp"
#include "server/v1/lambda_trigger_types.hpp"
#include "server/v1/lambdas.hpp"
#include "server/v1/metrics_subscriptions.hpp"
#include "server/v1/plans.hpp"
#include "server/v1/roles.hpp"
#include "server/v1/services.hpp"
#include "server/v1/ssh_keys.hpp"
#include "server/v1/store_serde/account.hpp"
#include "server/v1/store_serde/api_key.hpp"
#include "server/v1/store_serde/chassis.hpp"
#include "server/v1/store_serde/chassis_type.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/store_serde/data_source.hpp"
#include "server/v1/store_serde/device_type.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "server/v1/store_serde/file_group.hpp"
#include "server/v1/store_serde/hat.hpp"
#include "server/v1/store_serde/hat_type.hpp"
#include "server/v1/store_serde/lambda.hpp"
#include "server/v1/store_serde/lambda_trigger_type.hpp"
#include "server/v1/store_serde/metrics_subscription.hpp"
#include "server/v1/store_serde/plan.hpp"
#include "server/v1/store_serde/role.hpp"
#include "server/v1/store_serde/service.hpp"
#include "server/v1/store_serde/ssh_key.hpp"
#include "server/v1/store_serde/tag.hpp"
#include "server/v1/store_serde/team.hpp"
#include "server/v1/store_serde/template.hpp"
#include "server/v1/tags.hpp"
#include "server/v1/templates.hpp"
#include "server/v1/teams.hpp"
#include "zorvan/user/v1/account_ops.pb.h"

namespace zorvan::user_server::v1::bulk_import::kinds {

using user::v1::ImportRequest;
using user::v1::ImportResponse;

// Gives a row its family, the type of the request's records (User) and the type the store keeps
// (Stored), so hooks can name User and Stored without qualification.
template <class F>
struct Row {
  using Family = F;
  using User = typename F::User;
  using Stored = typename F::Stored;
};

// ---- services and plans

struct Services : Row<services::ServiceFamily> {
  // The log target for this kind's success and failure lines. word names the kind in them: a
  // created service logs "Created service <id> <name>" through the default logged form.
  static constexpr std::string_view target = "zorvan_user_server::v1::import::services";
  static constexpr std::string_view word = "service";
  // Returns the request's repeated list for the kind. judge_kind walks it by index, and write_kind
  // reads it back by a write's index to log the request record.
  static const auto& records(const ImportRequest& r) { return r.services(); }
  // Takes either the answer's adds message or its updates message (judge_kind calls it with both)
  // and returns that message's id list for this kind.
  static auto* ids(auto& lists) { return lists.mutable_service_ids(); }
  // Validation errors land in this map keyed by record id. A later record with the same id and
  // errors overwrites the earlier entry.
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_service_errors(); }
  // Called once per record with the default request, which copies the record into the handler's
  // request through the family's mutable_record.
  static constexpr auto validate = &services::validate_rpc;
  // same decides whether a looked-up record is unchanged. assign copies the imported stored form
  // onto the found record before the family's owner and write checks run.
  static constexpr auto same = &store_serde::service::same;
  static constexpr auto assign = &store_serde::service::assign;
};

// A plan may name a service of the same request.
struct Plans : Row<plans::PlanFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::plans";
  static constexpr std::string_view word = "plan";
  static const auto& records(const ImportRequest& r) { return r.plans(); }
  static auto* ids(auto& lists) { return lists.mutable_plan_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_plan_errors(); }
  static constexpr auto validate = &plans::validate_rpc;
  // Lists every service id of the request as one the Validate handler may find missing, so a plan
  // naming a service this import creates is not reported. For example, services s1 and s2 in the
  // request give each plan's request the ignore list [s1, s2], whether or not the plan names them.
  // Services are written before plans in the import order.
  static user::v1::ValidatePlanRequest validate_request(const ImportRequest& request, const User& plan) {
    user::v1::ValidatePlanRequest built;
    *built.mutable_plan() = plan;
    for (const auto& service : request.services()) built.add_ignore_missing_service_ids(service.id());
    return built;
  }
  static constexpr auto same = &store_serde::plan::same;
  static constexpr auto assign = &store_serde::plan::assign;
};

// ---- roles, teams, accounts

struct Roles : Row<roles::RoleFamily> {
  // A row with no hooks: the step's defaults apply the family's Create rules to new roles and
  // check_can_read and check_can_write to stored ones.
  static constexpr std::string_view target = "zorvan_user_server::v1::import::roles";
  static constexpr std::string_view word = "role";
  static const auto& records(const ImportRequest& r) { return r.roles(); }
  static auto* ids(auto& lists) { return lists.mutable_role_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_role_errors(); }
  static constexpr auto validate = &roles::validate_rpc;
  static constexpr auto same = &store_serde::role::same;
  static constexpr auto assign = &store_serde::role::assign;
};

// The team's owner and lambda trigger ids are compared but never copied: an
// import leaves both as stored.
struct Teams : Row<teams::TeamFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::teams";
  static constexpr std::string_view word = "team";
  static const auto& records(const ImportRequest& r) { return r.teams(); }
  static auto* ids(auto& lists) { return lists.mutable_team_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_team_errors(); }
  static constexpr auto validate = &teams::validate_rpc;
  static constexpr auto same = &store_serde::team::same;
  static constexpr auto assign = &store_serde::team::assign;
  // Runs after the owner is normalized and before the change test. Copying the stored owner and
  // trigger ids into the wanted record makes them compare equal, so neither can cause an update on
  // its own.
  static void settle(const Run&, User& wanted, const Stored& found) {
    store_serde::common::copy_owner(found, wanted);
    *wanted.mutable_lambda_trigger_ids() = found.lambda_trigger_ids();
  }
};

// Accounts: a caller other than the built-in administrator imports only its
// own account, and cannot confirm its e-mail address that way. An imported
// account carries no password hash, and a stored one keeps its own.
struct Accounts : Row<accounts::AccountFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::accounts";
  static constexpr std::string_view word = "account";
  static const auto& records(const ImportRequest& r) { return r.accounts(); }
  static auto* ids(auto& lists) { return lists.mutable_account_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_account_errors(); }
  static constexpr auto validate = &accounts::validate_rpc;
  static constexpr auto same = &store_serde::account::same;
  static constexpr auto assign = &store_serde::account::assign;
  // Log lines show the id and username, e.g. "Updated account <id> <username>", in place of the
  // default id and name.
  static std::string logged(const User& account) { return account.id() + " " + account.username(); }

  // Runs before the stored account is looked up, so a non-administrator naming any other id ends
  // the whole import with the Modify denial before any lookup or write.
  static Result<void> admit(const Run& run, const User& account) {
    if (run.admin || account.id() == run.caller) return {};
    return acl_check::deny(acl_check::Access::Modify, run.caller, {Family::target, Family::kind});
  }
  // For a non-administrator the stored confirmation flag replaces the requested one, so it never
  // counts as a change and an update keeps the stored value.
  static void settle(const Run& run, User& wanted, const Stored& found) {
    if (!run.admin) wanted.set_email_confirmed(found.email_confirmed());
  }
  // Replaces the default create. The record is built with the family's to_store alone, without
  // crud new_record or check_write, and nothing is added to run.pending. The three timestamps are
  // cleared from the converted record.
  static Task<Result<Stored>> prepare_create(const Run& run, const User& account) {
    Stored fresh = Family::to_store(account);
    // Only an administrator's import can create an account that is already confirmed.
    if (!run.admin) fresh.set_email_confirmed(false);
    fresh.clear_created_at();
    fresh.clear_updated_at();
    fresh.clear_deleted_at();
    co_return fresh;
  }
  // admit() has judged the account already.
  static Task<Result<void>> check_update(const Run&, const Stored&) { co_return Result<void>{}; }
};

// ---- catalogues

struct ChassisTypes : Row<chassis_types::ChassisTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::chassis_types";
  static constexpr std::string_view word = "chassis type";
  static const auto& records(const ImportRequest& r) { return r.chassis_types(); }
  static auto* ids(auto& lists) { return lists.mutable_chassis_type_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_chassis_type_errors(); }
  static constexpr auto validate = &chassis_types::validate_rpc;
  static constexpr auto same = &store_serde::chassis_type::same;
  static constexpr auto assign = &store_serde::chassis_type::assign;
  // This row logs the id alone, in place of the default id-and-name line; DeviceTypes, HatTypes,
  // Hats and ApiKeys do the same.
  static std::string logged(const User& record) { return record.id(); }
};

// A catalogue kind with no hooks beyond its log form. It is written after accounts and before
// facilities, chasses and devices in the import order.
struct DeviceTypes : Row<device_types::DeviceTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::device_types";
  static constexpr std::string_view word = "device type";
  static const auto& records(const ImportRequest& r) { return r.device_types(); }
  static auto* ids(auto& lists) { return lists.mutable_device_type_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_device_type_errors(); }
  static constexpr auto validate = &device_types::validate_rpc;
  static constexpr auto same = &store_serde::device_type::same;
  static constexpr auto assign = &store_serde::device_type::assign;
  static std::string logged(const User& record) { return record.id(); }
};

struct HatTypes : Row<hat_types::HatTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::hat_types";
  static constexpr std::string_view word = "hat type";
  static const auto& records(const ImportRequest& r) { return r.hat_types(); }
  static auto* ids(auto& lists) { return lists.mutable_hat_type_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_hat_type_errors(); }
  static constexpr auto validate = &hat_types::validate_rpc;
  static constexpr auto same = &store_serde::hat_type::same;
  static constexpr auto assign = &store_serde::hat_type::assign;
  static std::string logged(const User& record) { return record.id(); }
};

// ---- facilities, chassis, HATs

// The copy writes the owner and the location, which the family's change test
// does not compare: they are compared here.
struct Facilities : Row<facilities::FacilityFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::facilities";
  static constexpr std::string_view word = "facility";
  static const auto& records(const ImportRequest& r) { return r.facilities(); }
  static auto* ids(auto& lists) { return lists.mutable_facility_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_facility_errors(); }
  static constexpr auto validate = &facilities::validate_rpc;
  static constexpr auto same = &store_serde::facility::same;
  static constexpr auto assign = &store_serde::facility::assign;
  // Consulted only when same() has already found the record unchanged. An owner mismatch, a
  // location present on one side only, or unequal locations each force an update. For example, a
  // request adding a location to a facility stored without one returns true at the presence test.
  static bool differs_more(const Stored& imported, const Stored& found) {
    if (!store_serde::common::same_owner(imported, found)) return true;
    if (imported.has_location() != found.has_location()) return true;
    return imported.has_location() &&
           !google::protobuf::util::MessageDifferencer::Equals(imported.location(), found.location());
  }
};

// The ancestor lists are the store's to keep: compared, never copied, so an
// import leaves them as stored.
struct Chasses : Row<chasses::ChassisFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::chasses";
  static constexpr std::string_view word = "chassis";
  static const auto& records(const ImportRequest& r) { return r.chasses(); }
  static auto* ids(auto& lists) { return lists.mutable_chassis_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_chassis_errors(); }
  static constexpr auto validate = &chasses::validate_rpc;
  static constexpr auto same = &store_serde::chassis::same;
  static constexpr auto assign = &store_serde::chassis::assign;
  // Runs before to_store and same(), so the imported stored form carries the found ancestor lists
  // too and they never count as a change.
  static void settle(const Run&, User& wanted, const Stored& found) {
    *wanted.mutable_ancestor_chassis_ids() = found.ancestor_chassis_ids();
    *wanted.mutable_ancestor_facility_ids() = found.ancestor_facility_ids();
  }
};

// Validated as existing devices (no check of MAC addresses other devices
// use). The indicator LED is compared but never copied: an import leaves it as stored.
struct Devices : Row<devices::DeviceFamily> {
  // Devices come after facilities and chasses in the import order, so a device's write checks
  // already see those kinds' pending records.
  static constexpr std::string_view target = "zorvan_user_server::v1::import::devices";
  static constexpr std::string_view word = "device";
  static const auto& records(const ImportRequest& r) { return r.devices(); }
  static auto* ids(auto& lists) { return lists.mutable_device_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_device_errors(); }
  static constexpr auto validate = &devices::validate_rpc;
  static user::v1::ValidateDeviceRequest validate_request(const ImportRequest&, const User& device) {
    user::v1::ValidateDeviceRequest built;
    *built.mutable_device() = device;
    built.set_existing(true);
    return built;
  }
  static constexpr auto same = &store_serde::device::same;
  static constexpr auto assign = &store_serde::device::assign;
  // An absent stored LED clears the requested one. Otherwise the stored value is cast to the type
  // the request record's accessor returns and set, so the LED never counts as a change.
  static void settle(const Run&, User& wanted, const Stored& found) {
    if (!found.has_indicator_led()) wanted.clear_indicator_led();
    else wanted.set_indicator_led(static_cast<decltype(wanted.indicator_led())>(found.indicator_led()));
  }
};

struct Hats : Row<hats::HatFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::hats";
  static constexpr std::string_view word = "hat";
  static const auto& records(const ImportRequest& r) { return r.hats(); }
  static auto* ids(auto& lists) { return lists.mutable_hat_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_hat_errors(); }
  static constexpr auto validate = &hats::validate_rpc;
  static constexpr auto same = &store_serde::hat::same;
  static constexpr auto assign = &store_serde::hat::assign;
  static std::string logged(const User& record) { return record.id(); }
};

// ---- API keys and SSH keys

// A key is its creator's: the write rule lets only the caller change one,
// and a created key is the caller's whatever owner the request names.
struct ApiKeys : Row<api_keys::ApiKeyFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::api_keys";
  static constexpr std::string_view word = "api key";
  static const auto& records(const ImportRequest& r) { return r.api_keys(); }
  static auto* ids(auto& lists) { return lists.mutable_api_key_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_api_key_errors(); }
  static constexpr auto validate = &api_keys::validate_rpc;
  static constexpr auto same = &store_serde::api_key::same;
  static constexpr auto assign = &store_serde::api_key::assign;
  static std::string logged(const User& record) { return record.id(); }
};

struct SshKeys : Row<ssh_keys::SshKeyFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::ssh_keys";
  static constexpr std::string_view word = "ssh key";
  static const auto& records(const ImportRequest& r) { return r.ssh_keys(); }
  static auto* ids(auto& lists) { return lists.mutable_ssh_key_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_ssh_key_errors(); }
  static constexpr auto validate = &ssh_keys::validate_rpc;
  static constexpr auto same = &store_serde::ssh_key::same;
  static constexpr auto assign = &store_serde::ssh_key::assign;
};

// ---- tags, lambda trigger types, lambdas

struct Tags : Row<tags::TagFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::tags";
  static constexpr std::string_view word = "tag";
  static const auto& records(const ImportRequest& r) { return r.tags(); }
  static auto* ids(auto& lists) { return lists.mutable_tag_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_tag_errors(); }
  static constexpr auto validate = &tags::validate_rpc;
  static constexpr auto same = &store_serde::tag::same;
  static constexpr auto assign = &store_serde::tag::assign;
};

struct LambdaTriggerTypes : Row<lambda_trigger_types::LambdaTriggerTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::lambda_trigger_types";
  // word is used as it stands in log lines and in a failed write's kind field, so this kind logs
  // as "Created lambda_trigger_type <id> <name>".
  static constexpr std::string_view word = "lambda_trigger_type";
  static const auto& records(const ImportRequest& r) { return r.lambda_trigger_types(); }
  static auto* ids(auto& lists) { return lists.mutable_lambda_trigger_type_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_lambda_trigger_type_errors(); }
  static constexpr auto validate = &lambda_trigger_types::validate_rpc;
  static constexpr auto same = &store_serde::lambda_trigger_type::same;
  static constexpr auto assign = &store_serde::lambda_trigger_type::assign;
};

// A lambda may name a trigger type of the same request. The copy writes the
// run-at targets and the LuaRocks modules, which the family's change test
// does not compare: they are compared here. The service is compared but
// never copied: an import leaves it as stored.
struct Lambdas : Row<lambdas::LambdaFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::lambdas";
  static constexpr std::string_view word = "lambda";
  static const auto& records(const ImportRequest& r) { return r.lambdas(); }
  static auto* ids(auto& lists) { return lists.mutable_lambda_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_lambda_errors(); }
  static constexpr auto validate = &lambdas::validate_rpc;
  // Mirrors Plans: every trigger type id of the request is passed as allowed to be missing.
  // Trigger types are written before lambdas, so a lambda can refer to one this import creates.
  static user::v1::ValidateLambdaRequest validate_request(const ImportRequest& request, const User& lambda) {
    user::v1::ValidateLambdaRequest built;
    *built.mutable_lambda() = lambda;
    for (const auto& trigger_type : request.lambda_trigger_types())
      built.add_ignore_missing_lambda_trigger_type_ids(trigger_type.id());
    return built;
  }
  static constexpr auto same = &store_serde::lambda::same;
  static constexpr auto assign = &store_serde::lambda::assign;
  // The stored service id, or its absence, replaces the requested one before comparison, so an
  // import cannot set, change or clear a lambda's service.
  static void settle(const Run&, User& wanted, const Stored& found) {
    if (found.has_service_id()) wanted.set_service_id(found.service_id());
    else wanted.clear_service_id();
  }
  // Run-at targets are compared by presence and then as whole messages. Modules are compared by
  // count and then position by position, so the same modules in another order count as a change.
  // For example, stored [a, b] and imported [b, a] return true at i = 0.
  static bool differs_more(const Stored& imported, const Stored& found) {
    using google::protobuf::util::MessageDifferencer;
    if (imported.has_run_at() != found.has_run_at()) return true;
    if (imported.has_run_at() && !MessageDifferencer::Equals(imported.run_at(), found.run_at())) return true;
    if (imported.luarocks_modules_size() != found.luarocks_modules_size()) return true;
    for (int i = 0; i < imported.luarocks_modules_size(); ++i)
      if (!MessageDifferencer::Equals(imported.luarocks_modules(i), found.luarocks_modules(i))) return true;
    return false;
  }
};

// ---- data sources and metrics subscriptions

// Validation probes each data source's endpoint, in a dry run too.
struct DataSources : Row<data_sources::DataSourceFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::data_sources";
  static constexpr std::string_view word = "data source";
  static const auto& records(const ImportRequest& r) { return r.data_sources(); }
  static auto* ids(auto& lists) { return lists.mutable_data_source_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_data_source_errors(); }
  static constexpr auto validate = &data_sources::validate_rpc;
  static constexpr auto same = &store_serde::data_source::same;
  static constexpr auto assign = &store_serde::data_source::assign;
};

struct MetricsSubscriptions : Row<metrics_subscriptions::MetricsSubscriptionFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::metrics_subscriptions";
  static constexpr std::string_view word = "metrics subscription";
  static const auto& records(const ImportRequest& r) { return r.metrics_subscriptions(); }
  static auto* ids(auto& lists) { return lists.mutable_metrics_subscription_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_metrics_subscription_errors(); }
  static constexpr auto validate = &metrics_subscriptions::validate_rpc;
  static constexpr auto same = &store_serde::metrics_subscription::same;
  static constexpr auto assign = &store_serde::metrics_subscription::assign;
  // Log lines pair the id with the metric family regex in place of a name.
  static std::string logged(const User& record) { return record.id() + " " + record.metric_family_regex(); }
};

// ---- templates and file groups

struct Templates : Row<templates::TemplateFamily> {
  // Templates are written third, after services and plans and before roles.
  static constexpr std::string_view target = "zorvan_user_server::v1::import::templates";
  static constexpr std::string_view word = "template";
  static const auto& records(const ImportRequest& r) { return r.templates(); }
  static auto* ids(auto& lists) { return lists.mutable_template_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_template_errors(); }
  static constexpr auto validate = &templates::validate_rpc;
  static constexpr auto same = &store_serde::template_::same;
  static constexpr auto assign = &store_serde::template_::assign;
};

// Like Templates, a row with no hooks. It uses the default Validate request, the default
// id-and-name log line, and the family's own read, write and create rules.
struct FileGroups : Row<file_groups::FileGroupFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::file_groups";
  static constexpr std::string_view word = "file group";
  static const auto& records(const ImportRequest& r) { return r.file_groups(); }
  static auto* ids(auto& lists) { return lists.mutable_file_group_ids(); }
  static auto* errors(ImportResponse::ValidationErrors& e) { return e.mutable_file_group_errors(); }
  static constexpr auto validate = &file_groups::validate_rpc;
  static constexpr auto same = &store_serde::file_group::same;
  static constexpr auto assign = &store_serde::file_group::assign;
};

// ---- the two orders

template <class... K>
struct Order {};

// Validation, every kind before the first write.
using ValidateOrder = Order<Accounts, ApiKeys, Chasses, ChassisTypes, DataSources, Devices, DeviceTypes, Facilities,
                            FileGroups, HatTypes, Hats, LambdaTriggerTypes, Lambdas, MetricsSubscriptions, Plans,
                            Roles, Services, SshKeys, Tags, Teams, Templates>;

// Writes: what a record refers to comes before it.
using ImportOrder = Order<Services, Plans, Templates, Roles, Teams, Accounts, ChassisTypes, DeviceTypes, HatTypes,
                          LambdaTriggerTypes, MetricsSubscriptions, Tags, DataSources, FileGroups, ApiKeys, SshKeys,
                          Facilities, Chasses, Devices, Hats, Lambdas>;

}  // namespace zorvan::user_server::v1::bulk_import::kinds
