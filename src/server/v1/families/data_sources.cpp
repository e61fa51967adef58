/*
 * Validates data source records and registers the family's RPC rows and bulk-import kind on the
 * shared CRUD kit. Validation probes each well-formed URL before the record may be stored. The
 * Import row and the ValidateDataSource RPC reach the same validate through Kit::validate_rpc, so
 * a bulk import runs one probe per record.
 */
#include "server/v1/families/data_sources.hpp"

#include <string>
#include <utility>

#include "core/async.hpp"
#include "server/clients/prometheus_probe.hpp"
#include "server/text/url_check.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::data_sources {

namespace {

using Kit = crud::Kit<DataSourceFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call&, const user::v1::DataSource& source, std::string_view,
                                                const store::v1::DataSource*) {
  std::vector<ErrorObject> errors;
  // A missing name is recorded but does not stop the checks, so the URL is still parsed and
  // probed.
  if (source.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // Without a URL there is nothing to parse or probe, so validation returns here with at most the
  // name and URL errors.
  if (source.url().empty()) {
    errors.push_back(validation_errors::error("A URL is required"));
    co_return errors;
  }
  auto url = url_check::parse(source.url());
  if (!url) {
    // The parser's reason is spliced into the message, and no probe runs on a URL that failed to
    // parse.
    errors.push_back(validation_errors::error("A valid URL is required (" + std::string(url.error()) + ")"));
    co_return errors;
  }
  // Named, not a temporary of the await: it holds the URL across the suspension.
  auto probing = offload([target = std::move(*url)] { return prometheus_probe::probe(target); });
  auto probed = co_await probing;
  // For example, an empty name with a well-formed but unreachable URL yields the probe's failure
  // status rather than the name error, because the collected errors are discarded on this path.
  if (!probed) co_return fail(std::move(probed.error()));
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// Validation probes each data source's endpoint, in a dry run too.
struct Import : bulk_import::Row<DataSourceFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::data_sources";
  static constexpr std::string_view word = "data source";
  static const auto& records(const user::v1::ImportRequest& r) { return r.data_sources(); }
  static auto* ids(auto& lists) { return lists.mutable_data_source_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_data_source_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateDataSourceResponse, user::v1::ValidateDataSourceRequest>;
  static constexpr auto same = &store_serde::data_source::same;
  static constexpr auto assign = &store_serde::data_source::assign;
};

// None of the six rows is wrapped in public_, unlike the Find rows of the chassis type and device
// type families.
void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateDataSource", &Kit::create<u::CreateDataSourceResponse, u::CreateDataSourceRequest>));
  rows.push_back(unary("DeleteDataSource", &Kit::remove<u::DeleteDataSourceResponse, u::DeleteDataSourceRequest>));
  rows.push_back(unary("FindDataSource", &Kit::find_one<u::FindDataSourceResponse, u::FindDataSourceRequest>));
  rows.push_back(unary("FindDataSources", &Kit::find_many<u::FindDataSourcesResponse, u::FindDataSourcesRequest>));
  rows.push_back(unary("UpdateDataSource", &Kit::update<u::UpdateDataSourceResponse, u::UpdateDataSourceRequest>));
  rows.push_back(
      unary("ValidateDataSource", &Kit::validate_rpc<u::ValidateDataSourceResponse, u::ValidateDataSourceRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::data_sources
