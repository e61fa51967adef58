/*
 * Serves the Import RPC and a size check of its raw bytes. handle authorizes the caller and builds
 * one Run that every step shares: the call, request, caller, admin flag, the response being filled
 * and the pending writes. It then makes three passes over the 21 kinds: validate in
 * kValidateOrder, judge in kImportOrder with each Judged kept, and, unless the request is a dry
 * run, each kept Judged's write in that same order. Any failing step returns at once through
 * ZV_TRY.
 */
#include "server/v1/bulk_import/bulk_import.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/consts.hpp"
#include "proto/wire.hpp"
#include "server/v1/families/accounts.hpp"
#include "server/v1/families/api_keys.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/families/chassis_types.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/families/data_sources.hpp"
#include "server/v1/families/device_types.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/families/file_groups.hpp"
#include "server/v1/families/hat_types.hpp"
#include "server/v1/families/hats.hpp"
#include "server/v1/families/lambda_trigger_types.hpp"
#include "server/v1/families/lambdas.hpp"
#include "server/v1/families/metrics_subscriptions.hpp"
#include "server/v1/families/plans.hpp"
#include "server/v1/families/roles.hpp"
#include "server/v1/families/services.hpp"
#include "server/v1/families/ssh_keys.hpp"
#include "server/v1/families/tags.hpp"
#include "server/v1/families/teams.hpp"
#include "server/v1/families/templates.hpp"

namespace zorvan::user_server::v1::bulk_import {

namespace {

using KindOf = Kind (*)();

// Validation, every kind before the first write.
constexpr KindOf kValidateOrder[] = {
    &accounts::import_kind,
    &api_keys::import_kind,
    &chasses::import_kind,
    &chassis_types::import_kind,
    &data_sources::import_kind,
    &devices::import_kind,
    &device_types::import_kind,
    &facilities::import_kind,
    &file_groups::import_kind,
    &hat_types::import_kind,
    &hats::import_kind,
    &lambda_trigger_types::import_kind,
    &lambdas::import_kind,
    &metrics_subscriptions::import_kind,
    &plans::import_kind,
    &roles::import_kind,
    &services::import_kind,
    &ssh_keys::import_kind,
    &tags::import_kind,
    &teams::import_kind,
    &templates::import_kind,
};

// Writes: what a record refers to comes before it.
constexpr KindOf kImportOrder[] = {
    &services::import_kind,
    &plans::import_kind,
    &templates::import_kind,
    &roles::import_kind,
    &teams::import_kind,
    &accounts::import_kind,
    &chassis_types::import_kind,
    &device_types::import_kind,
    &hat_types::import_kind,
    &lambda_trigger_types::import_kind,
    &metrics_subscriptions::import_kind,
    &tags::import_kind,
    &data_sources::import_kind,
    &file_groups::import_kind,
    &api_keys::import_kind,
    &ssh_keys::import_kind,
    &facilities::import_kind,
    &chasses::import_kind,
    &devices::import_kind,
    &hats::import_kind,
    &lambdas::import_kind,
};

}  // namespace

// Counts the records listed in the encoded ImportRequest without decoding it. Only a known count
// above kMaxRecords is refused: 10001 records fail with InvalidArgument and exactly 10000 pass.
// When the count comes back empty, the bytes are let through to be decoded.
grpc::Status check_size(std::string_view bytes) {
  const auto records = proto::count_listed_messages(*user::v1::ImportRequest::descriptor(), bytes);
  if (records && *records > kMaxRecords) return {grpc::StatusCode::INVALID_ARGUMENT, std::string(kTooManyRecords)};
  return grpc::Status::OK;
}

Task<Result<user::v1::ImportResponse>> handle(Call& call, const user::v1::ImportRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  user::v1::ImportResponse response;
  response.set_dry_run(request.dry_run());
  // Touching each list message marks it present, so the answer carries adds, deletes, updates and
  // validation errors even when every one is empty.
  response.mutable_adds();
  response.mutable_deletes();
  response.mutable_updates();
  response.mutable_validation_errors();

  Run run{call, request, caller, caller == common::ADMIN_ACCOUNT_ID, response};
  for (KindOf kind : kValidateOrder) {
    ZV_TRY(validated, kind().validate(run));
  }
  std::vector<std::unique_ptr<Judged>> judged;
  // Judging follows kImportOrder so that each kind sees in run.pending what earlier kinds will
  // write.
  for (KindOf kind : kImportOrder) {
    ZV_TRY(writes, kind().judge(run));
    judged.push_back(std::move(writes));
  }
  if (!request.dry_run()) {
    // The writes replay judged in the order it was filled, so referenced kinds are stored before
    // the kinds naming them. A failed write returns and leaves the earlier writes in the store.
    for (auto& writes : judged) {
      ZV_TRY(written, writes->write(run));
    }
  }
  co_return response;
}

}  // namespace zorvan::user_server::v1::bulk_import
