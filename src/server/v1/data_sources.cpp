/*
 * Serves the data source RPCs through crud::Kit instantiated for DataSourceFamily. validate adds
 * the data-source rules: a name, a URL that url_check accepts, and a successful Prometheus probe
 * of that URL. The probe is handed to offload, and the coroutine suspends until it finishes
 * instead of blocking while the remote end answers.
 */
#include "server/v1/data_sources.hpp"

#include <string>
#include <utility>

#include "core/async.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/prometheus_probe.hpp"
#include "server/v1/url_check.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::data_sources {

namespace {

using Kit = crud::Kit<DataSourceFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call&, const user::v1::DataSource& source, std::string_view,
                                                const store::v1::DataSource*) {
  std::vector<ErrorObject> errors;
  if (source.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // An empty URL ends checking here, since there is nothing to parse or probe. A missing name is
  // still reported with it, so a blank data source yields exactly two errors.
  if (source.url().empty()) {
    errors.push_back(validation_errors::error("A URL is required"));
    co_return errors;
  }
  auto url = url_check::parse(source.url());
  // The parse error text is folded into the message, and checking stops so that no probe is
  // attempted on a URL that did not parse.
  if (!url) {
    errors.push_back(validation_errors::error("A valid URL is required (" + std::string(url.error()) + ")"));
    co_return errors;
  }
  // Named, not a temporary of the await: it holds the URL across the suspension.
  auto probing = offload([target = std::move(*url)] { return prometheus_probe::probe(target); });
  auto probed = co_await probing;
  // A failed probe fails the whole call with the probe's own error rather than adding an
  // ErrorObject, so callers get a status, not a validation list. The probe runs even when the name
  // check has already failed.
  if (!probed) co_return fail(std::move(probed.error()));
  co_return errors;
}

Task<Result<user::v1::CreateDataSourceResponse>> create(Call& call, const user::v1::CreateDataSourceRequest& request) {
  return Kit::create<user::v1::CreateDataSourceResponse>(call, request);
}

Task<Result<user::v1::UpdateDataSourceResponse>> update(Call& call, const user::v1::UpdateDataSourceRequest& request) {
  return Kit::update<user::v1::UpdateDataSourceResponse>(call, request);
}

Task<Result<user::v1::DeleteDataSourceResponse>> remove(Call& call, const user::v1::DeleteDataSourceRequest& request) {
  return Kit::remove<user::v1::DeleteDataSourceResponse>(call, request);
}

Task<Result<user::v1::FindDataSourceResponse>> find_one(Call& call, const user::v1::FindDataSourceRequest& request) {
  return Kit::find_one<user::v1::FindDataSourceResponse>(call, request);
}

Task<Result<user::v1::FindDataSourcesResponse>> find_many(Call& call,
                                                          const user::v1::FindDataSourcesRequest& request) {
  return Kit::find_many<user::v1::FindDataSourcesResponse>(call, request);
}

Task<Result<user::v1::ValidateDataSourceResponse>> validate_rpc(Call& call,
                                                                const user::v1::ValidateDataSourceRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateDataSourceResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::data_sources
