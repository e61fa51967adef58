#pragma once

// Typed calls of the User service for tests, made as a given account.

#include <string>

#include "core/result.hpp"
#include "devstack/stack.hpp"
#include "support/grpc_client.hpp"
#include "zorvan/store/v1/api_key.pb.h"

namespace zorvan::testing {

// Seeds an API key so that `bearer(account)` authenticates as `account`.
inline void sign_in(devstack::Stack& stack, const std::string& account) {
  store::v1::ApiKey key;
  key.set_private_key("key-" + account);
  key.set_created_by_account_id(account);
  stack.store().put(key);
}

inline std::multimap<std::string, std::string> bearer(const std::string& account) {
  return {{"authorization", "Bearer key-" + account}};
}

// Calls `rpc` ("CreateRole") with `request`; `account` empty: no credentials.
template <class Reply, class Request>
Result<Reply> call_as(const std::shared_ptr<grpc::Channel>& channel, const std::string& account, const std::string& rpc,
                      const Request& request) {
  auto reply = raw_call(channel, "/zorvan.user.v1.User/" + rpc, {request.SerializeAsString()},
                        account.empty() ? std::multimap<std::string, std::string>{} : bearer(account));
  if (reply.code != grpc::StatusCode::OK) return fail(reply.code, reply.message);
  Reply out;
  if (reply.bodies.size() != 1 || !out.ParseFromString(reply.bodies[0]))
    return fail(grpc::StatusCode::INTERNAL, "test client: bad reply");
  return out;
}

}  // namespace zorvan::testing
