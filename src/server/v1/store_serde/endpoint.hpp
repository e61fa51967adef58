#pragma once

// Conversions of endpoints, which the server only reads: the store record
// into the user record, and the list filter into the store's.

#include "zorvan/store/v1/endpoint.pb.h"
#include "zorvan/user/v1/endpoint.pb.h"
#include "zorvan/user/v1/endpoint_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::endpoint {

// Every field with its presence; both oneofs keep the member they hold (a
// TCP port 0 stays a TCP endpoint, an empty owner stays set).
user::v1::Endpoint to_user(const store::v1::Endpoint& endpoint);

// The four fields as they are, each with its presence.
store::v1::EndpointFilter filter_to_store(const user::v1::EndpointFilter& filter);

}  // namespace zorvan::user_server::v1::store_serde::endpoint
