/*
 * Wraps the lambda, reconfig and agent services in typed clients. Each method builds a
 * backend::Unary for one fixed method path, so the caller gets the reply type that matches the
 * request. A client only borrows its channel from Backends, and the Unary it returns holds that
 * channel by reference too, so it must be awaited while the Backends is alive.
 */
#pragma once

// Typed clients of the lambda, reconfig and agent services. Each method is one
// unary call through backend::unary on the shared channel of its backend,
// awaited: `auto reply = co_await LambdaClient(call.backends).run_lambda(request);`.
// Store calls are store_rpc constants awaited with backend::ask (ask.hpp).

#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/agent/v2/agent.pb.h"
#include "backend/backends.hpp"

namespace zorvan::backend {

class LambdaClient {
 public:
  // backends.lambda must already hold a channel, because it is dereferenced here.
  explicit LambdaClient(const Backends& backends) : channel_(*backends.lambda) {}

  // The request is serialized when the Unary is constructed, so the caller's message need not
  // outlive this call.
  Unary<::zorvan::lambda::v1::NoopResponse> noop(const ::zorvan::lambda::v1::NoopRequest& request) {
    return unary<::zorvan::lambda::v1::NoopResponse>(channel_, "/zorvan.lambda.v1.Lambda/Noop", request);
  }
  Unary<::zorvan::lambda::v1::RunLambdaResponse> run_lambda(const ::zorvan::lambda::v1::RunLambdaRequest& request) {
    return unary<::zorvan::lambda::v1::RunLambdaResponse>(channel_, "/zorvan.lambda.v1.Lambda/RunLambda", request);
  }
  Unary<::zorvan::lambda::v1::ValidateLambdaResponse> validate_lambda(const ::zorvan::lambda::v1::ValidateLambdaRequest& request) {
    return unary<::zorvan::lambda::v1::ValidateLambdaResponse>(channel_, "/zorvan.lambda.v1.Lambda/ValidateLambda", request);
  }
  Unary<::zorvan::lambda::v1::ValidateLambdaTriggerResponse> validate_lambda_trigger(const ::zorvan::lambda::v1::ValidateLambdaTriggerRequest& request) {
    return unary<::zorvan::lambda::v1::ValidateLambdaTriggerResponse>(channel_, "/zorvan.lambda.v1.Lambda/ValidateLambdaTrigger", request);
  }

 private:
  // A non-owning reference, which makes the client cheap to create for each call but not
  // assignable.
  grpc::Channel& channel_;
};

class ReconfigClient {
 public:
  // backends.reconfig must already hold a channel.
  explicit ReconfigClient(const Backends& backends) : channel_(*backends.reconfig) {}

  Unary<::zorvan::reconfig::v1::NoopResponse> noop(const ::zorvan::reconfig::v1::NoopRequest& request) {
    return unary<::zorvan::reconfig::v1::NoopResponse>(channel_, "/zorvan.reconfig.v1.Reconfig/Noop", request);
  }
  Unary<::zorvan::reconfig::v1::ReconfigureDeviceResponse> reconfigure_device(const ::zorvan::reconfig::v1::ReconfigureDeviceRequest& request) {
    return unary<::zorvan::reconfig::v1::ReconfigureDeviceResponse>(channel_, "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice", request);
  }

 private:
  grpc::Channel& channel_;
};

class AgentClient {
 public:
  // backends.agent must already hold a channel.
  explicit AgentClient(const Backends& backends) : channel_(*backends.agent) {}

  Unary<::zorvan::agent::v2::NoopResponse> noop(const ::zorvan::agent::v2::NoopRequest& request) {
    return unary<::zorvan::agent::v2::NoopResponse>(channel_, "/zorvan.agent.v2.Agent/Noop", request);
  }
  // Like every method here, the reply is refused with OUT_OF_RANGE above kMaxReplyBytes and
  // otherwise decoded strictly.
  Unary<::zorvan::agent::v2::TunnelRpcResponse> tunnel_rpc(const ::zorvan::agent::v2::TunnelRpcRequest& request) {
    return unary<::zorvan::agent::v2::TunnelRpcResponse>(channel_, "/zorvan.agent.v2.Agent/TunnelRpc", request);
  }

 private:
  grpc::Channel& channel_;
};

}  // namespace zorvan::backend
