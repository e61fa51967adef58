#include "server/v1/families/services.hpp"

#include <string>

#include "backend/store_rpc/file.hpp"
#include "common/consts.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/plans.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::services {

namespace {

using Kit = crud::Kit<ServiceFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Service& service, std::string_view,
                                                const store::v1::Service*) {
  std::vector<ErrorObject> errors;
  if (service.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (service.display_name().empty()) errors.push_back(validation_errors::error("A display name is required"));
  if (service.has_image_file_info_id()) {
    ZV_TRY(found, references::exists<store_rpc::find_file_info>(call, service.image_file_info_id(), kTarget,
                                                                             "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("A referenced image file must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<ServiceFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::services";
  static constexpr std::string_view word = "service";
  static const auto& records(const user::v1::ImportRequest& r) { return r.services(); }
  static auto* ids(auto& lists) { return lists.mutable_service_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_service_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateServiceResponse, user::v1::ValidateServiceRequest>;
  static constexpr auto same = &store_serde::service::same;
  static constexpr auto assign = &store_serde::service::assign;
  // A service created under the id of a deleted one would be the service of
  // the plans and instances that still name it: only a caller who may write
  // them all may. The Systems Management service rules every account's
  // device quota: only the administrator creates it.
  static Task<Result<void>> check_create(bulk_import::Run& run, const User& service) {
    const auto deny = [&] {
      return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(service.id()));
    };
    if (service.id() == common::consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID && !run.admin)
      co_return deny();
    store::v1::FindPlansRequest plans;
    plans.mutable_filter()->set_service_id(service.id());
    ZV_TRY(plans_allow, bulk_import::may_write_all<plans::PlanFamily>(run, std::move(plans)));
    if (!plans_allow) co_return deny();
    store::v1::FindServiceInstancesRequest instances;
    instances.mutable_filter()->set_service_id(service.id());
    ZV_TRY(instances_allow,
           bulk_import::may_write_all<service_instances::ServiceInstanceFamily>(run, std::move(instances)));
    if (!instances_allow) co_return deny();
    co_return Result<void>{};
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  // No rule and no right is checked: the service goes to the store as sent,
  // with the caller as its creator.
  rows.push_back(unary("CreateService", &Kit::create<u::CreateServiceResponse, u::CreateServiceRequest>));
  rows.push_back(unary("DeleteService", &Kit::remove<u::DeleteServiceResponse, u::DeleteServiceRequest>));
  rows.push_back(public_(unary("FindService", &Kit::find_one<u::FindServiceResponse, u::FindServiceRequest>)));
  rows.push_back(public_(unary("FindServices", &Kit::find_many<u::FindServicesResponse, u::FindServicesRequest>)));
  // The incoming record is validated before the creator-only write rule.
  rows.push_back(unary("UpdateService", &Kit::update<u::UpdateServiceResponse, u::UpdateServiceRequest>));
  rows.push_back(unary("ValidateService", &Kit::validate_rpc<u::ValidateServiceResponse, u::ValidateServiceRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::services
