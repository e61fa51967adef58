/*
 * Validates chassis types and registers their RPC rows and bulk-import kind on the shared CRUD
 * kit. validate collects rule errors without reading the caller or the stored record. The Import
 * row and the ValidateChassisType RPC both reach it through Kit::validate_rpc, so one rule set
 * serves single writes and bulk imports. add_rpcs only appends rows to the vector it is given.
 */
#include "server/v1/families/chassis_types.hpp"

#include <string>

#include "backend/store_rpc/file.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::chassis_types {

namespace {

using Kit = crud::Kit<ChassisTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

// The caller and the stored record are unnamed, so an update faces exactly the checks of a create.
// Each presence check appends its own error without stopping the others, so a record lacking
// manufacturer, model and type reports three errors in that order.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::ChassisType& chassis_type,
                                                std::string_view, const store::v1::ChassisType*) {
  std::vector<ErrorObject> errors;
  if (!chassis_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!chassis_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  if (!chassis_type.has_type()) errors.push_back(validation_errors::error("A type is required"));
  // Presence, not content, decides: an image id set to the empty string is still looked up. A
  // missing file adds an error, while a failed lookup leaves through ZV_TRY with its status,
  // dropping the errors gathered so far.
  if (chassis_type.has_image_file_info_id()) {
    ZV_TRY(found, references::exists<store_rpc::find_file_info>(
                      call, chassis_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<ChassisTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::chassis_types";
  static constexpr std::string_view word = "chassis type";
  static const auto& records(const user::v1::ImportRequest& r) { return r.chassis_types(); }
  static auto* ids(auto& lists) { return lists.mutable_chassis_type_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_chassis_type_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateChassisTypeResponse, user::v1::ValidateChassisTypeRequest>;
  static constexpr auto same = &store_serde::chassis_type::same;
  static constexpr auto assign = &store_serde::chassis_type::assign;
  // Bulk-import log lines name each chassis type by its id alone.
  static std::string logged(const User& record) { return record.id(); }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateChassisType", &Kit::create<u::CreateChassisTypeResponse, u::CreateChassisTypeRequest>));
  rows.push_back(unary("DeleteChassisType", &Kit::remove<u::DeleteChassisTypeResponse, u::DeleteChassisTypeRequest>));
  // Only the two Find rows are wrapped in public_; Create, Delete, Update and Validate are left
  // unwrapped.
  rows.push_back(
      public_(unary("FindChassisType", &Kit::find_one<u::FindChassisTypeResponse, u::FindChassisTypeRequest>)));
  rows.push_back(
      public_(unary("FindChassisTypes", &Kit::find_many<u::FindChassisTypesResponse, u::FindChassisTypesRequest>)));
  // Only the creator may change a chassis type, as only the creator may delete it.
  rows.push_back(unary("UpdateChassisType", &Kit::update<u::UpdateChassisTypeResponse, u::UpdateChassisTypeRequest>));
  // ValidateChassisType reads no caller: the rules need none.
  rows.push_back(
      unary("ValidateChassisType", &Kit::validate_rpc<u::ValidateChassisTypeResponse, u::ValidateChassisTypeRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::chassis_types
