/*
 * Holds the HAT type rules and registers the family's RPCs and its kind of the bulk import on
 * crud::Kit. The two find RPCs are the only rows wrapped with public_. The rules use neither the
 * caller nor the stored record. A missing image file is the only reference they look up.
 */
#include "server/v1/families/hat_types.hpp"

#include <string>

#include "backend/store_rpc/file.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::hat_types {

namespace {

using Kit = crud::Kit<HatTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::HatType& hat_type,
                                                std::string_view, const store::v1::HatType*) {
  // All errors are gathered, not just the first: a record without manufacturer or model gets both
  // errors, plus one for a dangling image.
  std::vector<ErrorObject> errors;
  if (!hat_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!hat_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  // The image is optional. It is looked up only when its id is set, and an unset id adds no error.
  if (hat_type.has_image_file_info_id()) {
    ZV_TRY(found, references::exists<store_rpc::find_file_info>(
                      call, hat_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    // found is false only for a file the store does not hold. Any other lookup failure has already
    // been returned by ZV_TRY.
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<HatTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::hat_types";
  static constexpr std::string_view word = "hat type";
  static const auto& records(const user::v1::ImportRequest& r) { return r.hat_types(); }
  static auto* ids(auto& lists) { return lists.mutable_hat_type_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_hat_type_errors(); }
  // The import runs the same rules as ValidateHatType. With no refusals member, none of its rows
  // is refused on those grounds.
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateHatTypeResponse, user::v1::ValidateHatTypeRequest>;
  static constexpr auto same = &store_serde::hat_type::same;
  static constexpr auto assign = &store_serde::hat_type::assign;
  // A record's text for the import is its id alone.
  static std::string logged(const User& record) { return record.id(); }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateHatType", &Kit::create<u::CreateHatTypeResponse, u::CreateHatTypeRequest>));
  // HATs that still name the HAT type are the store's concern.
  rows.push_back(unary("DeleteHatType", &Kit::remove<u::DeleteHatTypeResponse, u::DeleteHatTypeRequest>));
  // Only the two find rows are wrapped with public_; the create, update, delete and validate rows
  // are not.
  rows.push_back(public_(unary("FindHatType", &Kit::find_one<u::FindHatTypeResponse, u::FindHatTypeRequest>)));
  rows.push_back(public_(unary("FindHatTypes", &Kit::find_many<u::FindHatTypesResponse, u::FindHatTypesRequest>)));
  rows.push_back(unary("UpdateHatType", &Kit::update<u::UpdateHatTypeResponse, u::UpdateHatTypeRequest>));
  // ValidateHatType reads no caller: the rules need none.
  rows.push_back(unary("ValidateHatType", &Kit::validate_rpc<u::ValidateHatTypeResponse, u::ValidateHatTypeRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::hat_types
