/*
 * Validates device types and registers their RPC rows and bulk-import kind on the shared CRUD kit.
 * The Import row and the ValidateDeviceType RPC both run validate through Kit::validate_rpc, so
 * single writes and bulk imports share one rule set. add_rpcs only appends rows to the vector it
 * is given.
 */
#include "server/v1/families/device_types.hpp"

#include <string>

#include "backend/store_rpc/file.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::device_types {

namespace {

using Kit = crud::Kit<DeviceTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

// The caller and the stored record are unnamed and unused, so creates and updates face the same
// checks. Each failed check appends its own error rather than stopping, so a record missing both
// fields and naming an absent file reports three errors.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::DeviceType& device_type,
                                                std::string_view, const store::v1::DeviceType*) {
  std::vector<ErrorObject> errors;
  if (!device_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!device_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  // The lookup runs whatever the presence checks found. A failure other than a missing file leaves
  // through ZV_TRY, discarding the errors already collected.
  if (device_type.has_image_file_info_id()) {
    ZV_TRY(found, references::exists<store_rpc::find_file_info>(
                      call, device_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<DeviceTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::device_types";
  static constexpr std::string_view word = "device type";
  static const auto& records(const user::v1::ImportRequest& r) { return r.device_types(); }
  static auto* ids(auto& lists) { return lists.mutable_device_type_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_device_type_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateDeviceTypeResponse, user::v1::ValidateDeviceTypeRequest>;
  static constexpr auto same = &store_serde::device_type::same;
  static constexpr auto assign = &store_serde::device_type::assign;
  // Bulk-import log lines name each device type by its id alone.
  static std::string logged(const User& record) { return record.id(); }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateDeviceType", &Kit::create<u::CreateDeviceTypeResponse, u::CreateDeviceTypeRequest>));
  // Devices that still name the device type are the store's concern.
  rows.push_back(unary("DeleteDeviceType", &Kit::remove<u::DeleteDeviceTypeResponse, u::DeleteDeviceTypeRequest>));
  // Only the two Find rows are wrapped in public_; Create, Delete, Update and Validate are left
  // unwrapped.
  rows.push_back(public_(unary("FindDeviceType", &Kit::find_one<u::FindDeviceTypeResponse, u::FindDeviceTypeRequest>)));
  rows.push_back(
      public_(unary("FindDeviceTypes", &Kit::find_many<u::FindDeviceTypesResponse, u::FindDeviceTypesRequest>)));
  rows.push_back(unary("UpdateDeviceType", &Kit::update<u::UpdateDeviceTypeResponse, u::UpdateDeviceTypeRequest>));
  // ValidateDeviceType reads no caller: the rules need none.
  rows.push_back(
      unary("ValidateDeviceType", &Kit::validate_rpc<u::ValidateDeviceTypeResponse, u::ValidateDeviceTypeRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::device_types
