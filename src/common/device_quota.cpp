/*
 * Decides whether an account may own another device by reading its Systems Management service
 * instance, that instance's plan and the plan's maxDevices from the store, then counting the
 * account's devices. get_device_count_and_quota makes the three store calls in order, each needing
 * the one before, and returns the count with an optional limit. The check adds the pending devices
 * to that count and compares. A failed store call passes its error up unchanged.
 */
#include "common/device_quota.hpp"

#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/service_instance.hpp"
#include "common/consts.hpp"
#include "core/log.hpp"

namespace zorvan::common::device_quota {

// The lambdas capture metadata by reference, so read_struct fills the local that is returned;
// max_devices starts empty, which later means no limit.
json::Read<PlanMetadata> read_plan_metadata(std::string_view metadata_json) {
  PlanMetadata metadata;
  const json::Field fields[] = {
      {"maxDevices", [&](json::Reader& r) { return json::into(r.optional_u32(), metadata.max_devices); }},
  };
  auto read = json::read_struct(metadata_json, "PlanMetadata", fields);
  if (!read) return std::unexpected(std::move(read.error()));
  return metadata;
}

// account_id is taken by value because the coroutine suspends at each co_await and must own its
// copy across those suspensions.
Task<Result<std::pair<std::uint32_t, std::optional<std::uint32_t>>>> get_device_count_and_quota(
    const Backends& backends, std::string account_id) {
  store::v1::FindServiceInstancesRequest instances_request;
  auto* instance_filter = instances_request.mutable_filter();
  instance_filter->set_service_id(std::string(consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID));
  instance_filter->set_owner_account_id(account_id);
  auto instances = co_await backend::ask<store_rpc::find_service_instances>(backends, instances_request);
  if (!instances) co_return fail(std::move(instances.error()));
  if (instances->service_instances().empty()) {
    log::warn(kTarget, "Current user does not have a Systems Management service instance", {{"account", account_id}});
    co_return fail(grpc::StatusCode::FAILED_PRECONDITION,
                   "Current user does not have a Systems Management service instance");
  }

  store::v1::FindPlanRequest plan_request;
  // Only the first instance returned is used; any others are ignored.
  plan_request.set_id(instances->service_instances(0).plan_id());
  auto plan = co_await backend::ask<store_rpc::find_plan>(backends, plan_request);
  if (!plan) co_return fail(std::move(plan.error()));
  if (!plan->has_plan()) co_return fail(grpc::StatusCode::INTERNAL, "Store answered without a plan");

  // limit stays empty, meaning no limit, when the plan has no metadata or its metadata lacks
  // maxDevices.
  std::optional<std::uint32_t> limit;
  if (plan->plan().has_metadata_json()) {
    auto metadata = read_plan_metadata(plan->plan().metadata_json());
    if (!metadata) {
      const std::string text = metadata.error().text();
      log::error(kTarget, "Failed parsing max devices from plan metadata", {{"e", text}, {"plan", plan->plan().id()}});
      co_return fail(grpc::StatusCode::INTERNAL, text);
    }
    limit = metadata->max_devices;
  }

  store::v1::FindDevicesRequest devices_request;
  devices_request.mutable_filter()->set_owner_account_id(account_id);
  // Only ids are requested, since just the number of devices is used.
  devices_request.mutable_field_mask()->add_paths("id");
  auto devices = co_await backend::ask<store_rpc::find_devices>(backends, devices_request);
  if (!devices) co_return fail(std::move(devices.error()));
  const auto count = static_cast<std::uint32_t>(devices->devices_size());
  co_return std::pair<std::uint32_t, std::optional<std::uint32_t>>{count, limit};
}

Task<Result<void>> can_add_device_based_on_systems_management_plan(const Backends& backends, std::string account_id,
                                                                   std::uint32_t pending) {
  auto quota = co_await get_device_count_and_quota(backends, std::move(account_id));
  if (!quota) co_return fail(std::move(quota.error()));
  // Widened to 64 bits so that a stored count near the uint32 maximum plus pending cannot wrap.
  // Example: 4 stored, 1 pending, limit 5 gives 5, which is not below 5, so the check fails; with
  // 0 pending it passes.
  const std::uint64_t count = std::uint64_t{quota->first} + pending;
  const std::optional<std::uint32_t> limit = quota->second;
  // The message reads *limit only after this check has returned for an empty limit; a limit of 0
  // rejects every request.
  if (!limit || count < *limit) co_return Result<void>{};
  co_return fail(grpc::StatusCode::FAILED_PRECONDITION,
                 "You have reached the limit of " + std::to_string(*limit) +
                     " devices allowed by your Systems Managementservice plan; you may upgrade your plan from your "
                     "profile");
}

}  // namespace zorvan::common::device_quota
