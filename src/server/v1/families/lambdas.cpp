#include "server/v1/families/lambdas.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/clients.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/lambda.hpp"
#include "backend/store_rpc/lambda_trigger_type.hpp"
#include "backend/store_rpc/tag.hpp"
#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/tunnel/device_reconfig.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/common.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/lambda_trigger_type.pb.h"
#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::lambdas {

namespace {

using Kit = crud::Kit<LambdaFamily>;
using user::v1::ErrorObject;

const std::string kTriggerType = "A referenced lambda trigger type must be valid";
const std::string kRunAtDevice = "A referenced run-at device must be valid";
const std::string kRunAtTag = "A referenced run-at tag must be valid";
const std::string kTooManyDevices = "A lambda may list at most 1000 run-at devices";
const std::string kTooManyTags = "A lambda may list at most 1000 run-at tags";

// The refusal of the lambda's run-at list over its limit (kMaxListed),
// answered before anything is looked up; whether there is one.
bool too_long_lists(const user::v1::Lambda& lambda, Errors& errors) {
  if (!lambda.has_run_at()) return false;
  const user::v1::LambdaRunAt& run_at = lambda.run_at();
  if (run_at.has_devices()) return references::refuse_too_long(run_at.devices().device_ids(), kTooManyDevices, errors);
  if (run_at.has_tagged_devices())
    return references::refuse_too_long(run_at.tagged_devices().tag_ids(), kTooManyTags, errors);
  return false;
}

// --- references ------------------------------------------------------------------

// The stored trigger type with that id; NotFound passes unchanged.
using TriggerTypeRecord = finds::Field<&store::v1::FindLambdaTriggerTypeResponse::has_lambda_trigger_type,
                                       &store::v1::FindLambdaTriggerTypeResponse::mutable_lambda_trigger_type>;

Task<Result<store::v1::LambdaTriggerType>> find_trigger_type(Call& call, std::string id) {
  return finds::by_id<store_rpc::find_lambda_trigger_type, TriggerTypeRecord>(call, std::move(id),
                                                                             "a lambda trigger type");
}

// Whether the trigger type is one the caller may use: held by the store and
// readable by the caller. Other failures are logged and returned.
Task<Result<bool>> trigger_type_usable(Call& call, const std::string& id, std::string_view caller) {
  auto found = co_await find_trigger_type(call, id);
  ZV_TRY(usable, references::readable(call, std::move(found), caller, kTarget, "Failure looking up lambda trigger type"));
  co_return usable.has_value();
}

// Whether the caller may run a lambda on that device: it exists, the caller
// may read it and write it (a device it may read but not write is the denial).
Task<Result<bool>> run_at_device_usable(Call& call, const std::string& id, std::string_view caller) {
  ZV_TRY(device, references::writable_device(call, id, caller, kTarget, "Failure looking up run-at device"));
  co_return device.has_value();
}

// --- the devices a lambda runs at ----------------------------------------------------

// The devices matching `filter`, in the store's order, each with its id and
// what the write rule judges it by (its owner and creator).
Task<Result<std::vector<store::v1::Device>>> find_devices(Call& call, store::v1::DeviceFilter filter) {
  store::v1::FindDevicesRequest request;
  *request.mutable_filter() = std::move(filter);
  for (const char* path : {"id", "owner_team_id", "owner_account_id", "created_by_account_id"})
    request.mutable_field_mask()->add_paths(path);
  ZV_TRY(reply, backend::ask<store_rpc::find_devices>(call.backends, request));
  std::vector<store::v1::Device> devices;
  devices.reserve(static_cast<std::size_t>(reply.devices_size()));
  for (store::v1::Device& device : *reply.mutable_devices()) devices.push_back(std::move(device));
  co_return devices;
}

// The devices of the lambda's owner: the owner oneof's team or account, else the creator.
store::v1::DeviceFilter owners_devices(const store::v1::Lambda& lambda) {
  store::v1::DeviceFilter filter;
  if (lambda.has_owner_team_id()) filter.set_owner_team_id(lambda.owner_team_id());
  else if (lambda.has_owner_account_id()) filter.set_owner_account_id(lambda.owner_account_id());
  else filter.set_owner_account_id(lambda.created_by_account_id());
  return filter;
}

// The devices a lambda runs at, as one device query at most finds them: the
// listed devices the store holds; its owner's devices carrying one of its
// tags; all of its owner's devices. A single run-at device is named, not
// looked up: it comes with its id alone. A failing query is the status.
Task<Result<std::vector<store::v1::Device>>> run_at_devices(Call& call, const store::v1::Lambda& lambda) {
  std::vector<store::v1::Device> devices;
  if (!lambda.has_run_at()) co_return devices;
  const store::v1::LambdaRunAt& run_at = lambda.run_at();
  std::optional<store::v1::DeviceFilter> filter;
  switch (run_at.run_at_case()) {
    case store::v1::LambdaRunAt::kDevice:
      devices.emplace_back().set_id(run_at.device().device_id());
      break;
    case store::v1::LambdaRunAt::kDevices:
      if (run_at.devices().device_ids().empty()) break;
      filter.emplace();
      store_serde::common::copy_list(run_at.devices().device_ids(), *filter->mutable_ids());
      break;
    case store::v1::LambdaRunAt::kTaggedDevices:
      if (run_at.tagged_devices().tag_ids().empty()) break;
      filter = owners_devices(lambda);
      store_serde::common::copy_list(run_at.tagged_devices().tag_ids(), *filter->mutable_tag_ids());
      break;
    case store::v1::LambdaRunAt::kAllDevices:
      filter = owners_devices(lambda);
      break;
    case store::v1::LambdaRunAt::RUN_AT_NOT_SET:
      break;
  }
  if (!filter) co_return devices;
  auto found = co_await find_devices(call, std::move(*filter));
  co_return found;
}

// The ids of `devices`, in order.
std::vector<std::string> ids_of(std::vector<store::v1::Device> devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (store::v1::Device& device : devices) ids.push_back(std::move(*device.mutable_id()));
  return ids;
}

// Checks that the caller may write each of the looked-up `devices` (the
// write rule of acl_check): the first one it may not is the denial
// "Unauthorized attempt to modify a device" and PermissionDenied. A device
// its owner account may write needs no store call; each owning team is
// looked up once, and one the store cannot find gives no right. Another
// failing team lookup is logged and is the status.
Task<Result<void>> check_devices_writable(Call& call, const std::vector<store::v1::Device>& devices,
                                          std::string_view caller) {
  std::vector<std::pair<std::string_view, bool>> teams;  // owning team: whether the caller owns it
  for (const store::v1::Device& device : devices) {
    acl_check::Owner owner = acl_check::owner_of(device);
    std::optional<std::string> team = std::move(owner.team_id);
    owner.team_id.reset();
    ZV_TRY(allowed, acl_check::can_write(call.backends, std::move(owner), caller));
    if (!allowed && team) {
      const std::string_view id = device.owner_team_id();
      auto known = std::find_if(teams.begin(), teams.end(), [&](const auto& t) { return t.first == id; });
      if (known != teams.end()) {
        allowed = known->second;
      } else {
        acl_check::Owner by_team;
        by_team.team_id = std::move(team);
        auto owns = co_await acl_check::can_write(call.backends, std::move(by_team), caller);
        if (!owns && owns.error().error_code() != grpc::StatusCode::NOT_FOUND) {
          log::error(kTarget, "Failure looking up the team of a run-at device", {{"err", display(owns.error())}});
          co_return fail(std::move(owns.error()));
        }
        allowed = owns && *owns;
        teams.emplace_back(id, allowed);
      }
    }
    if (!allowed)
      co_return acl_check::deny(acl_check::Access::Modify, caller,
                                acl_check::Subject{kTarget, "a device", "device", device.id()});
  }
  co_return Result<void>{};
}

// The devices a lambda about to be written would run at, once the caller is
// found to be able to write every one of them the store lists (a single
// run-at device is judged apart: by validation in the RPCs, by check_write
// in the import); their ids, for the reconfiguration after the write.
Task<Result<std::vector<std::string>>> writable_devices(Call& call, const store::v1::Lambda& lambda,
                                                        std::string_view caller) {
  auto found = co_await run_at_devices(call, lambda);
  if (!found) {
    log::error(kTarget, "Failure finding the devices of a lambda", {{"err", display(found.error())}});
    co_return fail(std::move(found.error()));
  }
  if (!lambda.run_at().has_device()) {
    ZV_TRY(writable, check_devices_writable(call, *found, caller));
  }
  co_return ids_of(std::move(*found));
}

// Appends the ids of `more` that `ids` does not hold yet, in order.
void add_new(std::vector<std::string>& ids, std::vector<std::string> more) {
  for (std::string& id : more)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

// The devices a written lambda ran at, for the reconfiguration after the
// write: a failing device query is logged and leaves them out.
Task<std::vector<std::string>> devices_ran_at(Call& call, const store::v1::Lambda& lambda) {
  auto devices = co_await devices_of(call, lambda);
  if (devices) co_return std::move(*devices);
  log::error(kTarget, "Failure finding the devices of a lambda",
             {{"err", display(devices.error())}, {"lambda", lambda.id()}});
  co_return std::vector<std::string>();
}

// Reconfigures `ids` in order; the outcome never changes the caller's answer.
Task<void> reconfigure(Call& call, std::vector<std::string> ids) {
  auto reconfigured = co_await device_reconfig::reconfigure_many(call.backends, std::move(ids));
  (void)reconfigured;
}

}  // namespace

void append_service_errors(const google::protobuf::RepeatedPtrField<lambda::v1::ErrorObject>& found, Errors& errors) {
  errors.reserve(errors.size() + static_cast<std::size_t>(found.size()));
  for (const lambda::v1::ErrorObject& e : found) {
    ErrorObject& out = errors.emplace_back();
    out.set_id(e.id());
    out.set_title(e.title());
    out.set_detail(e.detail());
    out.set_status(e.status());
    out.set_code(e.code());
  }
}

Task<Result<Errors>> validate_request(Call& call, const user::v1::ValidateLambdaRequest& request,
                                      std::string_view caller) {
  ZV_TRY(record, Kit::required(request));
  const user::v1::Lambda& lambda = *record;
  Errors errors;
  if (lambda.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (too_long_lists(lambda, errors)) co_return errors;

  const auto& ignored = request.ignore_missing_lambda_trigger_type_ids();
  if (lambda.has_trigger_type_id() &&
      std::find(ignored.begin(), ignored.end(), lambda.trigger_type_id()) == ignored.end()) {
    ZV_TRY(usable, trigger_type_usable(call, lambda.trigger_type_id(), caller));
    if (!usable) errors.push_back(validation_errors::error(kTriggerType));
  }

  if (lambda.has_run_at()) {
    const user::v1::LambdaRunAt& run_at = lambda.run_at();
    if (run_at.has_device()) {
      ZV_TRY(usable, run_at_device_usable(call, run_at.device().device_id(), caller));
      if (!usable) errors.push_back(validation_errors::error(kRunAtDevice));
    } else if (run_at.has_devices() && !run_at.devices().device_ids().empty()) {
      ZV_TRY(usable, references::writable_each(call, run_at.devices().device_ids(), caller, kTarget,
                                               "Failure looking up run-at device"));
      for (bool device : usable) {
        if (!device) errors.push_back(validation_errors::error(kRunAtDevice));
      }
    } else if (run_at.has_tagged_devices() && !run_at.tagged_devices().tag_ids().empty()) {
      ZV_TRY(held, references::exist_each<store_rpc::find_tag>(call, run_at.tagged_devices().tag_ids(), kTarget,
                                                                "Failure looking up run-at tag"));
      for (bool tag : held) {
        if (!tag) errors.push_back(validation_errors::error(kRunAtTag));
      }
    }
  }

  lambda::v1::ValidateLambdaRequest script;
  script.set_script(lambda.script());
  script.set_script_content_type(lambda.script_content_type());
  backend::LambdaClient service(call.backends);
  auto checked = co_await service.validate_lambda(script);
  if (!checked) co_return fail(std::move(checked.error()));
  append_service_errors(checked->errors(), errors);
  co_return errors;
}

Task<Result<Errors>> validate(Call& call, const user::v1::Lambda& lambda, std::string_view caller,
                              const store::v1::Lambda*) {
  user::v1::ValidateLambdaRequest request;
  *request.mutable_lambda() = lambda;
  auto found = co_await validate_request(call, request, caller);
  co_return found;
}

Task<Result<std::vector<std::string>>> devices_of(Call& call, const store::v1::Lambda& lambda) {
  ZV_TRY(devices, run_at_devices(call, lambda));
  co_return ids_of(std::move(devices));
}

Task<Result<void>> reconfigure_trigger_type(Call& call, std::string trigger_type_id) {
  store::v1::FindLambdasRequest request;
  request.mutable_filter()->set_trigger_type_id(std::move(trigger_type_id));
  ZV_TRY(reply, backend::ask<store_rpc::find_lambdas>(call.backends, request));
  std::vector<std::string> ids;
  for (const store::v1::Lambda& lambda : reply.lambdas()) {
    ZV_TRY(devices, devices_of(call, lambda));
    ids.insert(ids.end(), std::make_move_iterator(devices.begin()), std::make_move_iterator(devices.end()));
  }
  auto reconfigured = co_await device_reconfig::reconfigure_many(call.backends, std::move(ids));
  co_return reconfigured;
}

Task<Result<void>> check_write(Call& call, const crud::Writing<LambdaFamily>& writing) {
  const store::v1::Lambda& lambda = writing.record;
  // Validation holds a single run-at device to this rule where it runs with the write.
  if (writing.found == nullptr && lambda.has_run_at() && lambda.run_at().has_device()) {
    ZV_TRY(ok, references::check_device_writable_if_held(call, lambda.run_at().device().device_id(), writing.caller,
                                                         kTarget, "Failure looking up run-at device"));
  }
  ZV_TRY(devices, writable_devices(call, lambda, writing.caller));
  co_return Result<void>{};
}

// CreateLambda and UpdateLambda are the Kit's steps in the Kit's order, but
// for one: the devices the check before the write finds are the devices
// reconfigured after it (an update first reconfigures those the lambda ran
// at before), so that the write rule and the reconfiguration judge the same
// devices with one device query.
static Task<Result<user::v1::CreateLambdaResponse>> create(Call& call, const user::v1::CreateLambdaRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller));
  ZV_TRY(fresh, Kit::new_record(call, *record, caller));
  ZV_TRY(devices, writable_devices(call, fresh, caller));
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  co_await reconfigure(call, std::move(devices));
  co_return Kit::answer<user::v1::CreateLambdaResponse>(created);
}

static Task<Result<user::v1::UpdateLambdaResponse>> update(Call& call, const user::v1::UpdateLambdaRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(stored, Kit::find_stored(call, record->id()));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller, &stored));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  ZV_TRY(merged, Kit::merge(call, stored, *record, caller));
  ZV_TRY(devices, writable_devices(call, merged, caller));
  ZV_TRY(updated, Kit::store_update(call, std::move(merged)));
  std::vector<std::string> ids = co_await devices_ran_at(call, stored);
  add_new(ids, std::move(devices));
  co_await reconfigure(call, std::move(ids));
  co_return Kit::answer<user::v1::UpdateLambdaResponse>(updated);
}

Task<void> after_delete(Call& call, const crud::Written<LambdaFamily>& written, user::v1::DeleteLambdaResponse&) {
  std::vector<std::string> ids = co_await devices_ran_at(call, *written.before);
  co_await reconfigure(call, std::move(ids));
}

// ValidateLambda reads the caller: a reference the caller cannot use counts
// as missing.
static Task<Result<user::v1::ValidateLambdaResponse>> validate_rpc(Call& call,
                                                                   const user::v1::ValidateLambdaRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(found, validate_request(call, request, caller));
  co_return Kit::answer_errors<user::v1::ValidateLambdaResponse>(found);
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// A lambda may name a trigger type of the same request. The copy writes the
// run-at targets and the LuaRocks modules, which the family's change test
// does not compare: they are compared here. The service is compared but
// never copied: an import leaves it as stored.
struct Import : bulk_import::Row<LambdaFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::lambdas";
  static constexpr std::string_view word = "lambda";
  static const auto& records(const user::v1::ImportRequest& r) { return r.lambdas(); }
  static auto* ids(auto& lists) { return lists.mutable_lambda_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_lambda_errors(); }
  static constexpr auto validate = &validate_rpc;
  static user::v1::ValidateLambdaRequest validate_request(const user::v1::ImportRequest& request, const User& lambda) {
    user::v1::ValidateLambdaRequest built;
    *built.mutable_lambda() = lambda;
    for (const auto& trigger_type : request.lambda_trigger_types())
      built.add_ignore_missing_lambda_trigger_type_ids(trigger_type.id());
    return built;
  }
  static constexpr auto same = &store_serde::lambda::same;
  static constexpr auto assign = &store_serde::lambda::assign;
  // A trigger type the caller may not read refuses the request, as
  // CreateLambda and UpdateLambda refuse it; one the store does not hold is
  // only reported (or comes with the request). So does a run-at list over its
  // limit, before any look-up.
  static Task<Result<std::vector<ErrorObject>>> refusals(bulk_import::Run& run, const User& lambda, const Stored*) {
    std::vector<ErrorObject> refused;
    if (too_long_lists(lambda, refused)) co_return refused;
    if (lambda.has_trigger_type_id()) {
      auto found = co_await find_trigger_type(run.call, lambda.trigger_type_id());
      ZV_TRY(held, references::held(run.call, found, run.caller, kTarget, "Failure looking up lambda trigger type"));
      if (held == references::Held::unreadable) refused.push_back(validation_errors::error(kTriggerType));
    }
    co_return refused;
  }
  static void settle(const bulk_import::Run&, User& wanted, const Stored& found) {
    if (found.has_service_id())
      wanted.set_service_id(found.service_id());
    else
      wanted.clear_service_id();
  }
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

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateLambda", &create));
  rows.push_back(unary("DeleteLambda", &Kit::remove<u::DeleteLambdaResponse, u::DeleteLambdaRequest>));
  rows.push_back(unary("FindLambda", &Kit::find_one<u::FindLambdaResponse, u::FindLambdaRequest>));
  // The request's field mask is not applied: every lambda comes back whole.
  rows.push_back(unary("FindLambdas", &Kit::find_many<u::FindLambdasResponse, u::FindLambdasRequest>));
  rows.push_back(unary("UpdateLambda", &update));
  rows.push_back(unary("ValidateLambda", &validate_rpc));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::lambdas
