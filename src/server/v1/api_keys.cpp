/*
 * Supplies the api key family's hooks and RPCs. prepare fills in a private key when a request
 * gives none, check_write holds a new key's owner to the caller, and the create, delete and find
 * RPCs forward to the crud kit of ApiKeyFamily.
 */
#include "server/v1/api_keys.hpp"

#include <openssl/rand.h>

#include <array>

#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/records.hpp"

namespace zorvan::user_server::v1::api_keys {

namespace {
using Kit = crud::Kit<ApiKeyFamily>;

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
// Twenty digits of five bits each, so a key carries 100 random bits.
constexpr std::size_t kKeyLength = 20;
}  // namespace

Result<std::string> generate_key() {
  std::array<unsigned char, kKeyLength> random{};
  // RAND_bytes answers 1 on success; any other answer is logged and fails with INTERNAL rather
  // than using the zero-filled buffer.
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
  // A private key the request already carries is kept as given; a key is generated only when the
  // field is empty.
  if (!key.private_key().empty()) return {};
  auto generated = generate_key();
  if (!generated) return fail(std::move(generated.error()));
  key.set_private_key(std::move(*generated));
  return {};
}

Task<Result<void>> check_write(Call& call, const crud::Writing<ApiKeyFamily>& writing) {
  if (writing.stored != nullptr) co_return Result<void>{};  // keys are changed only by their creator
  // The request is copied so that normalize_owner changes only the copy the owner check reads, and
  // writing.request stays as it came in.
  user::v1::ApiKey named = writing.request;
  records::normalize_owner(named);
  const acl_check::Subject about{kTarget, ApiKeyFamily::kind};
  auto allowed = co_await records::check_owner_is_callers(call.backends, named, writing.caller, about, writing.pending);
  co_return allowed;
}

Task<Result<user::v1::CreateApiKeyResponse>> create(Call& call, const user::v1::CreateApiKeyRequest& request) {
  return Kit::create<user::v1::CreateApiKeyResponse>(call, request);
}

Task<Result<user::v1::DeleteApiKeyResponse>> remove(Call& call, const user::v1::DeleteApiKeyRequest& request) {
  return Kit::remove<user::v1::DeleteApiKeyResponse>(call, request);
}

Task<Result<user::v1::FindApiKeyResponse>> find_one(Call& call, const user::v1::FindApiKeyRequest& request) {
  return Kit::find_one<user::v1::FindApiKeyResponse>(call, request);
}

Task<Result<user::v1::FindApiKeysResponse>> find_many(Call& call, const user::v1::FindApiKeysRequest& request) {
  return Kit::find_many<user::v1::FindApiKeysResponse>(call, request);
}

Task<Result<user::v1::ValidateApiKeyResponse>> validate_rpc(Call&, const user::v1::ValidateApiKeyRequest&) {
  co_return user::v1::ValidateApiKeyResponse{};
}

}  // namespace zorvan::user_server::v1::api_keys
