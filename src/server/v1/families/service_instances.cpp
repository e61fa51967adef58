#include "server/v1/families/service_instances.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/clients.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/lambda.hpp"
#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/service.hpp"
#include "backend/store_rpc/service_instance.hpp"
#include "common/consts.hpp"
#include "core/async.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "server/text/hostname.hpp"
#include "server/text/service_instance_json.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/services.hpp"
#include "server/v1/families/ssh_keys.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/store_serde/service_instance.hpp"
#include "server/v1/tunnel/device_reconfig.hpp"

namespace zorvan::user_server::v1::service_instances {

namespace {

namespace serde = store_serde::service_instance;
using Kit = crud::Kit<ServiceInstanceFamily>;
using user::v1::ErrorObject;
using Errors = std::vector<ErrorObject>;

const std::string kTooManyDevices = "A service instance may list at most 1000 devices";
const std::string kTooManySshKeys = "A service instance may list at most 1000 ssh keys";

// What the owner rule of a new instance names in its denial: no id yet.
const acl_check::Subject kNewInstance{ServiceInstanceFamily::target, ServiceInstanceFamily::kind};

// --- plan limits -----------------------------------------------------------------

struct Limits {
  std::optional<std::uint64_t> plan;     // maxPlanInstances
  std::optional<std::uint64_t> service;  // maxServiceInstances
};

// The limits a plan's metadata sets: none for a document that is not an
// object or lacks the members; the reader's error text for text that is not
// JSON or limits that are not unsigned 64-bit integers.
std::expected<Limits, std::string> read_limits(std::string_view text) {
  Limits limits;
  const json::Member members[] = {
      {"maxPlanInstances", "", [&](json::Reader& r) -> json::Read<bool> {
         auto v = r.u64();
         if (!v) return std::unexpected(std::move(v.error()));
         limits.plan = *v;
         return true;
       }},
      {"maxServiceInstances", "", [&](json::Reader& r) -> json::Read<bool> {
         auto v = r.u64();
         if (!v) return std::unexpected(std::move(v.error()));
         limits.service = *v;
         return true;
       }},
  };
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  json::Reader reader(text);
  if (start < text.size() && text[start] == '{') {
    if (auto ok = reader.object("PlanLimits", members); !ok) return std::unexpected(ok.error().text());
  } else if (auto ok = reader.skip(); !ok) {
    return std::unexpected(ok.error().text());
  }
  if (auto ok = reader.end(); !ok) return std::unexpected(ok.error().text());
  return limits;
}

// How many instances of the caller the filter matches.
Task<Result<std::uint64_t>> count_instances(Call& call, store::v1::ServiceInstanceFilter filter) {
  store::v1::FindServiceInstancesRequest query;
  *query.mutable_filter() = std::move(filter);
  ZV_TRY(reply, backend::ask<store_rpc::find_service_instances>(call.backends, query));
  co_return static_cast<std::uint64_t>(reply.service_instances_size());
}

// --- devices -----------------------------------------------------------------------

// The stored devices with these ids (one lookup; none without ids), in the
// store's order; its failure is the status, although the instance is written.
Task<Result<std::vector<store::v1::Device>>> find_devices(Call& call, std::vector<std::string> ids) {
  return finds::by_ids<store_rpc::find_devices, devices::DeviceFamily>(call, std::move(ids));
}

// The devices an answer lists as changed: those the caller may read.
template <class Response>
Task<void> add_changed_devices(Call& call, Response& response, std::vector<store::v1::Device> devices,
                               std::string_view caller) {
  auto readable = co_await records::readable_only(call.backends, std::move(devices), caller);
  for (const auto& device : readable) *response.add_changed_devices() = store_serde::device::to_user(device);
}

std::vector<std::string> ids_of(const std::vector<store::v1::Device>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id());
  return ids;
}

// --- lambda hooks ------------------------------------------------------------------

// The event a before-create lambda receives: the instance's JSON text as an
// array of its bytes.
std::string hook_event(std::string_view instance_json) {
  std::string out = "{\"after\":[";
  out.reserve(instance_json.size() * 4 + 32);
  bool first = true;
  for (unsigned char c : instance_json) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(static_cast<unsigned>(c));
  }
  out += "],\"before\":null}";
  return out;
}

// Runs the before-create lambdas of the built-in administrator, in the
// store's order, each on the instance as the previous one left it.
Task<Result<user::v1::ServiceInstance>> run_before_create_hooks(Call& call, user::v1::ServiceInstance instance) {
  store::v1::FindLambdasRequest query;
  query.mutable_filter()->set_trigger_type_id(std::string(kBeforeCreateTrigger));
  ZV_TRY(reply, backend::ask<store_rpc::find_lambdas>(call.backends, query));
  auto text = service_instance_json::write(instance);
  if (!text) co_return fail(grpc::StatusCode::INTERNAL, std::move(text.error()));
  for (const auto& lambda : reply.lambdas()) {
    if (lambda.created_by_account_id() != common::ADMIN_ACCOUNT_ID) continue;
    lambda::v1::RunLambdaRequest run;
    run.set_lambda_id(lambda.id());
    run.set_event_json(hook_event(*text));
    backend::LambdaClient lambdas(call.backends);
    auto ran = co_await lambdas.run_lambda(run);
    if (!ran) co_return fail(std::move(ran.error()));
    if (!ran->has_event_data()) continue;
    auto replaced = service_instance_json::read(ran->event_data());
    if (!replaced) co_return fail(grpc::StatusCode::INTERNAL, std::move(replaced.error()));
    instance = std::move(*replaced);
    text = service_instance_json::write(instance);
    if (!text) co_return fail(grpc::StatusCode::INTERNAL, std::move(text.error()));
  }
  co_return instance;
}

// --- rules -----------------------------------------------------------------------

// The denial of a rule with the three keys of this family.
std::unexpected<grpc::Status> deny(std::string_view message, std::string_view caller, std::string_view owner,
                                   std::string_view id) {
  log::warn(kTarget, message, {{"account", caller}, {"owner", owner}, {"serviceInstance", id}});
  return fail(grpc::StatusCode::PERMISSION_DENIED, "Permission denied");
}

// The two rules, on either form of an instance. Neither names a team, so
// neither asks the store.
template <class Instance>
Task<Result<void>> read_rule(Call& call, const Instance& instance, std::string_view caller) {
  const std::string owner =
      instance.has_owner_account_id() ? instance.owner_account_id() : instance.created_by_account_id();
  acl_check::Owner rule_owner;
  rule_owner.account_id = owner;
  ZV_TRY(allowed, acl_check::can_read(call.backends, rule_owner, caller));
  if (!allowed) co_return deny("Unauthorized attempt to access a service instance", caller, owner, instance.id());
  co_return Result<void>{};
}

template <class Instance>
Task<Result<void>> write_rule(Call& call, const Instance& instance, std::string_view caller) {
  const std::string owner = instance.created_by_account_id();
  acl_check::Owner rule_owner;
  rule_owner.account_id = owner;
  ZV_TRY(allowed, acl_check::can_write(call.backends, rule_owner, caller));
  if (!allowed) co_return deny("Unauthorized attempt to modify a service instance", caller, owner, instance.id());
  co_return Result<void>{};
}

// --- creation --------------------------------------------------------------------

// Creation from validation on: `instance` carries no client-set subscription.
// Written here rather than by the kit's Create: the owner rule judges the
// request's instance, the before-create hooks may then replace it, and only
// what they hand back gets the stored form; after the write, the instance's
// devices are reconfigured and read back, and that lookup's failure is the
// answer. In three steps, the after-checkout handling acting between them:
// `prepare` up to the write, the write, `finish` after it.
Task<Result<PreparedInstance>> prepare(Call& call, std::string caller, user::v1::ServiceInstance instance,
                                       std::optional<std::string> subscription_id) {
  ZV_TRY(valid, Kit::check_valid(call, instance, caller));
  records::normalize_owner(instance);
  ZV_TRY(named, records::check_owner_is_callers(call.backends, instance, caller, kNewInstance));
  ZV_TRY(hooked, run_before_create_hooks(call, std::move(instance)));
  if (subscription_id) hooked.set_stripe_subscription_id(std::move(*subscription_id));
  PreparedInstance prepared{std::move(caller), ServiceInstanceFamily::to_store(hooked)};
  records::normalize_owner(prepared.record);
  Kit::normalize(prepared.record, prepared.caller);
  records::audit_create(prepared.record, prepared.caller);
  co_return prepared;
}

Task<Result<user::v1::CreateServiceInstanceResponse>> finish(Call& call, const std::string& caller,
                                                             std::vector<std::string> device_ids,
                                                             const std::optional<store::v1::ServiceInstance>& created) {
  auto reconfigured = co_await device_reconfig::reconfigure_many(call.backends, device_ids);
  (void)reconfigured;  // logged by the trigger; the answer does not depend on it

  auto response = Kit::answer<user::v1::CreateServiceInstanceResponse>(created);
  ZV_TRY(devices, find_devices(call, std::move(device_ids)));
  co_await add_changed_devices(call, response, std::move(devices), caller);
  co_return response;
}

Task<Result<user::v1::CreateServiceInstanceResponse>> create_checked(Call& call, std::string caller,
                                                                     user::v1::ServiceInstance instance,
                                                                     std::optional<std::string> subscription_id) {
  ZV_TRY(prepared, prepare(call, std::move(caller), std::move(instance), std::move(subscription_id)));
  std::vector<std::string> device_ids(prepared.record.device_ids().begin(), prepared.record.device_ids().end());
  ZV_TRY(created, Kit::store_create(call, std::move(prepared.record)));
  auto response = co_await finish(call, prepared.caller, std::move(device_ids), created);
  co_return response;
}

}  // namespace

// --- validation ----------------------------------------------------------------------

bool valid_hostname(std::string_view name) { return hostname::valid(name); }

Task<Result<Errors>> validate(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller,
                              bool existing, const store::v1::ServiceInstance* stored) {
  Errors errors;
  const bool too_many_devices = references::refuse_too_long(instance.device_ids(), kTooManyDevices, errors);
  const bool too_many_keys = references::refuse_too_long(instance.ssh_key_ids(), kTooManySshKeys, errors);
  if (too_many_devices || too_many_keys) co_return errors;
  std::optional<store::v1::Plan> plan;
  if (instance.plan_id().empty()) {
    errors.push_back(validation_errors::error("A reference to a plan is required"));
  } else {
    store::v1::FindPlanRequest query;
    query.set_id(instance.plan_id());
    auto found = co_await backend::ask<store_rpc::find_plan>(call.backends, query);
    if (found) {
      if (found->has_plan()) plan = std::move(*found->mutable_plan());
    } else if (found.error().error_code() == grpc::StatusCode::NOT_FOUND) {
      errors.push_back(validation_errors::error("A referenced service plan must be valid"));
    } else {
      log::error(kTarget, "Failure looking up service plan", {{"err", display(found.error())}});
      co_return fail(std::move(found.error()));
    }
  }
  if (instance.service_id().empty()) {
    errors.push_back(validation_errors::error("A reference to a service is required"));
  } else {
    ZV_TRY(found, references::exists<store_rpc::find_service>(
                      call, instance.service_id(), kTarget, "Failure looking up service"));
    if (!found) errors.push_back(validation_errors::error("A referenced service must be valid"));
  }
  if (auto host = instance.metadata().find("hostname"); host != instance.metadata().end() && !valid_hostname(host->second))
    errors.push_back(validation_errors::error(
        "A hostname, when provided, must consist of a valid combo of alpha, dashes, and periods"));
  if (plan && plan->has_metadata_json()) {
    auto limits = read_limits(plan->metadata_json());
    if (!limits) co_return fail(grpc::StatusCode::INTERNAL, std::move(limits.error()));
    if (limits->plan && !existing) {
      store::v1::ServiceInstanceFilter filter;
      filter.set_plan_id(plan->id());
      filter.set_owner_account_id(std::string(caller));
      ZV_TRY(count, count_instances(call, std::move(filter)));
      if (count >= *limits->plan)
        errors.push_back(validation_errors::error("This particular service plan only allows provisioning up to " +
                                                  std::to_string(*limits->plan) + " instances"));
    }
    if (limits->service && !existing) {
      store::v1::ServiceInstanceFilter filter;
      filter.set_service_id(plan->service_id());
      filter.set_owner_account_id(std::string(caller));
      ZV_TRY(count, count_instances(call, std::move(filter)));
      if (count >= *limits->service)
        errors.push_back(validation_errors::error("This particular service only allows provisioning up to " +
                                                  std::to_string(*limits->service) + " instances"));
    }
  }
  // Devices the instance reserves: each one (once) must be writable by the caller.
  if (!instance.device_ids().empty()) {
    std::unordered_set<std::string_view> checked;
    std::vector<std::string_view> asked;
    for (const std::string& id : instance.device_ids()) {
      if (!id.empty() && checked.insert(id).second) asked.push_back(id);  // an empty id names no device
    }
    ZV_TRY(writable, references::writable_each(call, asked, caller, kTarget, "Failure looking up device"));
    if (std::find(writable.begin(), writable.end(), false) != writable.end())
      errors.push_back(validation_errors::error("A referenced device must be valid"));
  }
  // SSH keys the instance names anew: none may be one the caller may not read.
  ZV_TRY(unreadable, references::unreadable_among<&crud::Kit<ssh_keys::SshKeyFamily>::find_stored>(
                         call, instance.ssh_key_ids(), stored != nullptr ? &stored->ssh_key_ids() : nullptr, caller,
                         kTarget, "Failure looking up ssh key"));
  if (unreadable > 0) errors.push_back(validation_errors::error("An ssh key, when referenced, must be valid"));
  co_return errors;
}

Task<Result<Errors>> validate_record(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller,
                                     const store::v1::ServiceInstance* stored) {
  auto found = co_await validate(call, instance, caller, stored != nullptr, stored);
  co_return found;
}

void normalize(store::v1::ServiceInstance& instance, std::string_view caller) {
  records::default_owner(instance, caller);
}

// --- rules ------------------------------------------------------------------------------

Task<Result<void>> check_can_read(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller) {
  return read_rule(call, instance, caller);
}
Task<Result<void>> check_can_read(Call& call, const store::v1::ServiceInstance& instance, std::string_view caller) {
  return read_rule(call, instance, caller);
}
Task<Result<void>> check_can_write(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller) {
  return write_rule(call, instance, caller);
}
Task<Result<void>> check_can_write(Call& call, const store::v1::ServiceInstance& instance, std::string_view caller) {
  return write_rule(call, instance, caller);
}

Task<Result<store::v1::ServiceInstance>> find_stored(Call& call, std::string id) {
  return Kit::find_stored(call, std::move(id));
}

Task<Result<void>> cancel_subscription(const stripe::StripeClient& stripe, std::string subscription_id) {
  if (subscription_id.empty()) co_return Result<void>{};
  auto cancelled = co_await offload([&] { return stripe.cancel_subscription(subscription_id); });
  if (!cancelled) {
    log::error(kTarget,
               "Failed canceling Stripe subscription; customer will be overcharged if thisis not manually remediated",
               {{"e", stripe::debug(cancelled.error())}, {"subscription", subscription_id}});
    co_return fail(std::move(cancelled.error()));
  }
  log::info(kTarget, "Old Stripe subscription has been canceled");
  co_return Result<void>{};
}

// --- handlers ----------------------------------------------------------------------------
// No handler is the kit's own; each is written here from the kit's steps:
// the read and write rules are the family's (see the header), each write is
// followed by devices read back with a lookup whose failure is the answer,
// and Validate takes `existing` from the request.

static Task<Result<user::v1::CreateServiceInstanceResponse>> create(Call& call,
                                                             const user::v1::CreateServiceInstanceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  user::v1::ServiceInstance instance = *record;
  instance.clear_stripe_subscription_id();  // set by the server only
  auto created = co_await create_checked(call, caller, std::move(instance), std::nullopt);
  co_return created;
}

Task<Result<PreparedInstance>> prepare_subscribed(Call& call, user::v1::ServiceInstance instance,
                                                  std::string subscription_id) {
  ZV_TRY(caller, authorize::authorize(call));
  instance.clear_stripe_subscription_id();
  auto prepared = co_await prepare(call, std::move(caller), std::move(instance), std::move(subscription_id));
  co_return prepared;
}

Task<Result<std::optional<store::v1::ServiceInstance>>> write_prepared(Call& call, const PreparedInstance& prepared) {
  return Kit::store_create(call, prepared.record);
}

Task<Result<user::v1::CreateServiceInstanceResponse>> finish_created(
    Call& call, const PreparedInstance& prepared, const std::optional<store::v1::ServiceInstance>& created) {
  std::vector<std::string> device_ids(prepared.record.device_ids().begin(), prepared.record.device_ids().end());
  return finish(call, prepared.caller, std::move(device_ids), created);
}

// The kit's order up to the write rule; then the plan rule before the merge,
// and Stripe made ready before the write, since a plan change cancels the
// subscription; after the write, the cancellation, the reconfiguration of
// the instance's devices and the devices added or removed, read back.
static Task<Result<user::v1::UpdateServiceInstanceResponse>> update(Call& call,
                                                             const user::v1::UpdateServiceInstanceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  const user::v1::ServiceInstance& changes = *record;
  ZV_TRY(stored, Kit::find_stored(call, changes.id()));
  ZV_TRY(valid, Kit::check_valid(call, changes, caller, &stored));
  ZV_TRY(writable, write_rule(call, stored, caller));

  const bool plan_changed = stored.plan_id() != changes.plan_id();
  if (plan_changed) {
    ZV_TRY(service, crud::Kit<services::ServiceFamily>::find_stored(call, stored.service_id()));
    if (!service.has_plan_updateable() || !service.plan_updateable()) {
      log::warn(kTarget, "Changing service plans is unavailable for this service", {{"service_instance", stored.id()}});
      co_return fail(grpc::StatusCode::FAILED_PRECONDITION, "Changing service plans is unavailable for this service");
    }
  }
  const bool devices_changed = !std::equal(stored.device_ids().begin(), stored.device_ids().end(),
                                           changes.device_ids().begin(), changes.device_ids().end());

  ZV_TRY(merged, Kit::merge(call, stored, changes, caller));

  // A plan change cancels the subscription: Stripe must be usable before
  // anything is written.
  std::optional<stripe::StripeClient> billing;
  if (plan_changed) {
    auto built = stripe::StripeClient::create(call.settings);
    if (!built) co_return fail(std::move(built.error()));
    billing.emplace(std::move(*built));
  }

  std::vector<std::string> device_ids(merged.device_ids().begin(), merged.device_ids().end());
  std::vector<std::string> changed_ids;
  if (devices_changed) {
    // The devices added or removed, each once: the new list's order, then the old one's.
    std::unordered_set<std::string_view> before(stored.device_ids().begin(), stored.device_ids().end());
    std::unordered_set<std::string_view> after(merged.device_ids().begin(), merged.device_ids().end());
    std::unordered_set<std::string_view> taken;
    for (const auto& id : merged.device_ids())
      if (!before.contains(id) && taken.insert(id).second) changed_ids.push_back(id);
    for (const auto& id : stored.device_ids())
      if (!after.contains(id) && taken.insert(id).second) changed_ids.push_back(id);
  }
  const std::string subscription = stored.stripe_subscription_id();

  ZV_TRY(updated, Kit::store_update(call, std::move(merged)));
  auto response = Kit::answer<user::v1::UpdateServiceInstanceResponse>(updated);

  if (billing) {
    auto cancelled = co_await cancel_subscription(*billing, subscription);
    (void)cancelled;  // logged; the change stands
  }
  backend::ReconfigClient reconfig(call.backends);
  for (const auto& id : device_ids) {
    reconfig::v1::ReconfigureDeviceRequest ask;
    ask.set_device_id(id);
    auto outcome = co_await reconfig.reconfigure_device(ask);
    (void)outcome;  // every outcome is ignored
  }
  ZV_TRY(devices, find_devices(call, std::move(changed_ids)));
  co_await add_changed_devices(call, response, std::move(devices), caller);
  co_return response;
}

// The kit's lookup and the write rule; then the refusal of Systems
// Management instances and the cancellation of the subscription before the
// delete; after it, the instance's devices read back and reconfigured.
static Task<Result<user::v1::DeleteServiceInstanceResponse>> remove(Call& call,
                                                             const user::v1::DeleteServiceInstanceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(stored, Kit::find_stored(call, request.id()));
  ZV_TRY(writable, write_rule(call, stored, caller));
  if (stored.service_id() == common::consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID)
    co_return fail(grpc::StatusCode::PERMISSION_DENIED,
                   "You must be subscribed to a Systems Management service plan; try downgrading current plan instead");

  if (!stored.stripe_subscription_id().empty()) {
    ZV_TRY(billing, stripe::StripeClient::create(call.settings));
    const std::string subscription = stored.stripe_subscription_id();
    auto cancelled = co_await cancel_subscription(billing, subscription);
    if (cancelled) {
      // The record as found, without the subscription: no audit, no stored form.
      store::v1::ServiceInstance unbilled = stored;
      unbilled.clear_stripe_subscription_id();
      auto cleared = co_await Kit::store_update(call, std::move(unbilled));
      if (!cleared)
        log::error(kTarget,
                   "Failed removing Stripe subscription from service instance, but it wassuccessfully canceled at Stripe",
                   {{"e", stripe::debug(cleared.error())}, {"subscription", subscription}});
    }
  }

  ZV_TRY(erased, Kit::store_delete(call, request.id()));

  std::vector<std::string> device_ids(stored.device_ids().begin(), stored.device_ids().end());
  ZV_TRY(devices, find_devices(call, std::move(device_ids)));
  auto reconfigured = co_await device_reconfig::reconfigure_many(call.backends, ids_of(devices));
  (void)reconfigured;
  user::v1::DeleteServiceInstanceResponse response;
  co_await add_changed_devices(call, response, std::move(devices), caller);
  co_return response;
}

// The kit's FindX with the family's read rule.
static Task<Result<user::v1::FindServiceInstanceResponse>> find_one(Call& call,
                                                             const user::v1::FindServiceInstanceRequest& request) {
  ZV_TRY(caller, Kit::reader(call));
  ZV_TRY(stored, Kit::find_stored(call, request.id()));
  ZV_TRY(allowed, read_rule(call, stored, caller));
  co_return Kit::answer<user::v1::FindServiceInstanceResponse>(stored);
}

// Not Kit::list: an owner filter of "me" goes to the store as it is. Each
// listed instance the family's read rule refuses is left out.
static Task<Result<user::v1::FindServiceInstancesResponse>> find_many(Call& call,
                                                               const user::v1::FindServiceInstancesRequest& request) {
  ZV_TRY(caller, Kit::reader(call));
  store::v1::FindServiceInstancesRequest query;
  if (request.has_filter()) *query.mutable_filter() = serde::filter_to_store(request.filter());
  ZV_TRY(reply, backend::ask<ServiceInstanceFamily::find_many>(call.backends, query));
  user::v1::FindServiceInstancesResponse response;
  for (const auto& stored : reply.service_instances()) {
    auto allowed = co_await read_rule(call, stored, caller);
    if (allowed) *response.add_service_instances() = serde::to_user(stored);
  }
  co_return response;
}

// Validation as the request asks it: `existing` leaves out the instance limits.
static Task<Result<user::v1::ValidateServiceInstanceResponse>> validate_rpc(
    Call& call, const user::v1::ValidateServiceInstanceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, validate(call, *record, caller, request.existing()));
  co_return Kit::answer_errors<user::v1::ValidateServiceInstanceResponse>(found);
}

// --- registration ------------------------------------------------------------------

void add_rpcs(std::vector<Rpc>& rows) {
  rows.insert(rows.end(), {
      unary("CreateServiceInstance", &create),
      unary("DeleteServiceInstance", &remove),
      unary("FindServiceInstance", &find_one),
      unary("FindServiceInstances", &find_many),
      unary("UpdateServiceInstance", &update),
      unary("ValidateServiceInstance", &validate_rpc),
  });
}

}  // namespace zorvan::user_server::v1::service_instances
