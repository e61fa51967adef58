#pragma once

// The facility RPCs: sites that nest in one another, hold chassis and carry
// a location, owned by an account or a team.

#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/facility.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"

namespace zorvan::user_server::v1::facilities {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::facilities";

// The facility rules: a non-empty name; no child equal to the facility
// itself; every child and the parent (when set) must be a facility the store
// holds and the caller may read (one the caller cannot read is reported like
// a missing one). A lookup failing with anything but NotFound is logged and
// returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Facility& facility,
                                                          std::string_view caller);

// Write rule on a stored facility: the owner account (the creator when the
// owner oneof holds a team or nothing) or the owner of the owning team.
// Denial: warning log and PermissionDenied "Permission denied".
Task<Result<void>> check_can_write(Call& call, const user::v1::Facility& stored, std::string_view caller);

// Read rule: the administrator, whoever may write, and the owning team's members.
Task<Result<void>> check_can_read(Call& call, const user::v1::Facility& facility, std::string_view caller);

Task<Result<user::v1::CreateFacilityResponse>> create(Call& call, const user::v1::CreateFacilityRequest& request);
Task<Result<user::v1::UpdateFacilityResponse>> update(Call& call, const user::v1::UpdateFacilityRequest& request);
Task<Result<user::v1::DeleteFacilityResponse>> remove(Call& call, const user::v1::DeleteFacilityRequest& request);
Task<Result<user::v1::FindFacilityResponse>> find_one(Call& call, const user::v1::FindFacilityRequest& request);
Task<Result<user::v1::FindFacilitiesResponse>> find_many(Call& call, const user::v1::FindFacilitiesRequest& request);
Task<Result<user::v1::ValidateFacilityResponse>> validate_rpc(Call& call, const user::v1::ValidateFacilityRequest& request);

}  // namespace zorvan::user_server::v1::facilities
