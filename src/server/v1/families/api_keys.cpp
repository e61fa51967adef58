#include "server/v1/families/api_keys.hpp"

#include <openssl/rand.h>

#include <array>

#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::api_keys {

namespace {
using Kit = crud::Kit<ApiKeyFamily>;

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
constexpr std::size_t kKeyLength = 20;
}  // namespace

Result<std::string> generate_key() {
  std::array<unsigned char, kKeyLength> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    log::error(kTarget, "Failure generating api key");
    return fail(grpc::StatusCode::INTERNAL, "Failure generating api key");
  }
  std::string key(kKeyLength, '0');
  // 32 digits: five bits of each byte, every digit equally likely.
  for (std::size_t i = 0; i < kKeyLength; ++i) key[i] = kDigits[random[i] & 31];
  return key;
}

std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::ApiKey&, std::string_view,
                                            const store::v1::ApiKey*) {
  return {};
}

Result<void> prepare(user::v1::ApiKey& key) {
  if (!key.private_key().empty()) return {};
  auto generated = generate_key();
  if (!generated) return fail(std::move(generated.error()));
  key.set_private_key(std::move(*generated));
  return {};
}

Task<Result<void>> check_write(Call& call, const crud::Writing<ApiKeyFamily>& writing) {
  if (writing.stored != nullptr) co_return Result<void>{};  // keys are changed only by their creator
  user::v1::ApiKey named = writing.request;
  records::normalize_owner(named);
  const acl_check::Subject about{kTarget, ApiKeyFamily::kind};
  auto allowed = co_await records::check_owner_is_callers(call.backends, named, writing.caller, about, writing.pending);
  co_return allowed;
}

// ValidateApiKey answers no problem without reading the request or a caller.
static Task<Result<user::v1::ValidateApiKeyResponse>> validate_rpc(Call&, const user::v1::ValidateApiKeyRequest&) {
  co_return user::v1::ValidateApiKeyResponse{};
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// A key is its creator's: the write rule lets only the caller change one,
// and a created key may name only the caller's own account or team as owner,
// as CreateApiKey requires.
struct Import : bulk_import::Row<ApiKeyFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::api_keys";
  static constexpr std::string_view word = "api key";
  static const auto& records(const user::v1::ImportRequest& r) { return r.api_keys(); }
  static auto* ids(auto& lists) { return lists.mutable_api_key_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_api_key_errors(); }
  static constexpr auto validate = &validate_rpc;
  static constexpr auto same = &store_serde::api_key::same;
  static constexpr auto assign = &store_serde::api_key::assign;
  static std::string logged(const User& record) { return record.id(); }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateApiKey", &Kit::create<u::CreateApiKeyResponse, u::CreateApiKeyRequest>));
  rows.push_back(unary("DeleteApiKey", &Kit::remove<u::DeleteApiKeyResponse, u::DeleteApiKeyRequest>));
  rows.push_back(unary("FindApiKey", &Kit::find_one<u::FindApiKeyResponse, u::FindApiKeyRequest>));
  rows.push_back(unary("FindApiKeys", &Kit::find_many<u::FindApiKeysResponse, u::FindApiKeysRequest>));
  rows.push_back(unary("ValidateApiKey", &validate_rpc));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::api_keys
