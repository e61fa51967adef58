#pragma once

// The data source RPCs: records of Prometheus query endpoints. A data source
// belongs to its creator alone: the creator writes it; the creator and the
// built-in administrator read it. The owner oneof is carried but grants
// nothing. Before a record is stored its name and URL are checked and its
// URL's host must answer a Prometheus instant query.

#include <string_view>
#include <vector>

#include "backend/store_rpc/data_source.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/data_source.hpp"
#include "zorvan/user/v1/data_source_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::data_sources {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::data_sources";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The data source rules, in order: a name ("A name is required"), a URL ("A
// URL is required"), a URL that parses ("A valid URL is required (<why>)"),
// then the reachability probe of a URL that parses. A failed probe is its
// Internal status, whatever the rules found; the probe runs on the blocking
// pool. The caller and the stored record play no part.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::DataSource& source,
                                                          std::string_view caller, const store::v1::DataSource* stored);

// Reads no caller: bulk import calls it with requests that carry none.

// The family description (server/v1/kit/crud.hpp).
struct DataSourceFamily {
  using User = user::v1::DataSource;
  using Stored = store::v1::DataSource;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a data source";
  static constexpr std::string_view noun = "data source";
  static constexpr std::string_view id_key = "dataSource";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::created_by<store::v1::DataSource>;
  static constexpr const auto& find = store_rpc::find_data_source;
  static constexpr const auto& find_many = store_rpc::find_data_sources;
  static constexpr const auto& create = store_rpc::create_data_source;
  static constexpr const auto& update = store_rpc::update_data_source;
  static constexpr const auto& remove = store_rpc::delete_data_source;
  static const auto& record(const auto& message) { return message.data_source(); }
  static auto* mutable_record(auto& message) { return message.mutable_data_source(); }
  static bool has_record(const auto& message) { return message.has_data_source(); }
  static auto* mutable_records(auto& message) { return message.mutable_data_sources(); }
  static constexpr auto to_store = &store_serde::data_source::to_store;
  static constexpr auto to_user = &store_serde::data_source::to_user;
  static constexpr auto filter_to_store = &store_serde::data_source::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::data_source::assign_from_user_pb;
  static constexpr auto validate = &data_sources::validate;
};

}  // namespace zorvan::user_server::v1::data_sources
