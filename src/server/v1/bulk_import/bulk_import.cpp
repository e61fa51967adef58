#include "server/v1/bulk_import/bulk_import.hpp"

#include <string>
#include <tuple>
#include <utility>

#include "common/consts.hpp"
#include "server/v1/authorize.hpp"
#include "server/v1/bulk_import/kinds.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/crud.hpp"

namespace zorvan::user_server::v1::bulk_import {

namespace {

template <class Order>
struct AllWrites;
template <class... K>
struct AllWrites<kinds::Order<K...>> {
  using type = std::tuple<Writes<K>...>;
};
using Planned = AllWrites<kinds::ImportOrder>::type;

template <class K, class... Rest>
Task<Result<void>> validate_all(Run& run) {
  ZV_TRY(done, validate_kind<K>(run));
  if constexpr (sizeof...(Rest) > 0) {
    ZV_TRY(rest, validate_all<Rest...>(run));
  }
  co_return Result<void>{};
}

template <class K, class... Rest>
Task<Result<void>> judge_all(Run& run, Planned& planned) {
  ZV_TRY(done, judge_kind<K>(run, std::get<Writes<K>>(planned)));
  if constexpr (sizeof...(Rest) > 0) {
    ZV_TRY(rest, judge_all<Rest...>(run, planned));
  }
  co_return Result<void>{};
}

template <class K, class... Rest>
Task<Result<void>> write_all(Run& run, Planned& planned) {
  ZV_TRY(done, write_kind<K>(run, std::get<Writes<K>>(planned)));
  if constexpr (sizeof...(Rest) > 0) {
    ZV_TRY(rest, write_all<Rest...>(run, planned));
  }
  co_return Result<void>{};
}

template <class... K>
Task<Result<void>> validate_in(Run& run, kinds::Order<K...>) {
  return validate_all<K...>(run);
}
template <class... K>
Task<Result<void>> judge_in(Run& run, Planned& planned, kinds::Order<K...>) {
  return judge_all<K...>(run, planned);
}
template <class... K>
Task<Result<void>> write_in(Run& run, Planned& planned, kinds::Order<K...>) {
  return write_all<K...>(run, planned);
}

}  // namespace

Task<Result<user::v1::ImportResponse>> handle(Call& call, const user::v1::ImportRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  user::v1::ImportResponse response;
  response.set_dry_run(request.dry_run());
  response.mutable_adds();
  response.mutable_deletes();
  response.mutable_updates();
  response.mutable_validation_errors();

  Run run{call, request, caller, caller == common::ADMIN_ACCOUNT_ID, response};
  ZV_TRY(validated, validate_in(run, kinds::ValidateOrder{}));
  Planned planned;
  ZV_TRY(judged, judge_in(run, planned, kinds::ImportOrder{}));
  if (!request.dry_run()) {
    ZV_TRY(written, write_in(run, planned, kinds::ImportOrder{}));
  }
  co_return response;
}

}  // namespace zorvan::user_server::v1::bulk_import
