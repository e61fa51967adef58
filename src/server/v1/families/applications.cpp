/*
 * Checks an application before it is written and registers the family's RPCs, each served by the
 * shared CRUD kit over ApplicationFamily. The check gathers every problem into one list, so a
 * single answer can report a missing name and an unusable run-at device together.
 */
#include "server/v1/families/applications.hpp"

#include "server/transport/rpc_table.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"

namespace zorvan::user_server::v1::applications {

namespace {
using Kit = crud::Kit<ApplicationFamily>;
}  // namespace

// The stored record is ignored, so an update is judged exactly like a create.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Application& application,
                                                          std::string_view caller, const store::v1::Application*) {
  std::vector<user::v1::ErrorObject> errors;
  if (application.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // Presence, not a non-empty id, decides: an explicitly sent empty id is still looked up and
  // reported.
  if (application.has_run_at_device_id()) {
    // Only a failed lookup ends the check early, returning its status; an absent or unreadable
    // device comes back empty and becomes an ordinary rule error below.
    ZV_TRY(device, references::readable_device(call, application.run_at_device_id(), caller, kTarget,
                                               "Failure looking up run-at device"));
    if (!device) errors.push_back(validation_errors::error("A run-at device, when referenced, must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateApplication", &Kit::create<u::CreateApplicationResponse, u::CreateApplicationRequest>));
  rows.push_back(unary("DeleteApplication", &Kit::remove<u::DeleteApplicationResponse, u::DeleteApplicationRequest>));
  rows.push_back(unary("FindApplication", &Kit::find_one<u::FindApplicationResponse, u::FindApplicationRequest>));
  rows.push_back(unary("FindApplications", &Kit::find_many<u::FindApplicationsResponse, u::FindApplicationsRequest>));
  rows.push_back(unary("UpdateApplication", &Kit::update<u::UpdateApplicationResponse, u::UpdateApplicationRequest>));
  // ValidateApplication reads the caller: a run-at device the caller cannot
  // read counts as missing.
  rows.push_back(
      unary("ValidateApplication", &Kit::validate_rpc<u::ValidateApplicationResponse, u::ValidateApplicationRequest>));
}

}  // namespace zorvan::user_server::v1::applications
