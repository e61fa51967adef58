/*
 * Seeds a store with one visible service and its free plan, linked in both directions: the service
 * lists the plan's id, and the plan names the service's id. Both records get the same creation
 * time in whole seconds and the admin account as creator. The limit on devices comes from one
 * constant, which feeds both the plan's description and its metadata JSON.
 */
#include <chrono>
#include <string>

#include "common/consts.hpp"
#include "devstack/stack.hpp"
#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/store/v1/service.pb.h"

namespace zorvan::devstack {

void seed_platform_offerings(Store& store) {
  namespace offerings = common::consts::service_offerings;
  const std::string service_id(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID);
  const std::string plan_id(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID);
  // Taken once, so the service and the plan carry the same timestamp.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());

  store::v1::Service service;
  service.set_id(service_id);
  service.set_name("systems-management");
  service.set_display_name("Systems Management");
  service.set_description("Register, organise and reconfigure your devices");
  service.set_visible(true);
  service.add_plan_ids(plan_id);
  service.mutable_created_at()->set_seconds(now.count());
  service.set_created_by_account_id(std::string(common::ADMIN_ACCOUNT_ID));
  store.put(service);

  store::v1::Plan plan;
  plan.set_id(plan_id);
  plan.set_service_id(service_id);
  plan.set_name("hobbyist");
  plan.set_display_name("Hobbyist");
  plan.set_description("Free, up to " + std::to_string(kHobbyistMaxDevices) + " devices");
  plan.set_free(true);
  plan.set_visible(true);
  // Built from the same constant as the description, so with a limit of 3 this gives
  // {"maxDevices":3} and "Free, up to 3 devices".
  plan.set_metadata_json("{\"maxDevices\":" + std::to_string(kHobbyistMaxDevices) + "}");
  plan.mutable_created_at()->set_seconds(now.count());
  plan.set_created_by_account_id(std::string(common::ADMIN_ACCOUNT_ID));
  store.put(plan);
}

}  // namespace zorvan::devstack
