#include "server/transport/server.hpp"

#include <chrono>
#include <thread>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace zorvan::user_server {

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& address, Backends backends,
                                                                   Authenticator authenticate, int threads,
                                                                   const std::vector<Rpc>* table, int idle_ms) {
  return start(address, std::move(backends), std::move(authenticate),
               Options{.threads = threads, .table = table, .idle_ms = idle_ms, .strangers = {}});
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(const std::string& address, Backends backends,
                                                                   Authenticator authenticate, Options options) {
  int threads = options.threads;
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::unique_ptr<Server> server(new Server);
  try {
    server->router_ =
        std::make_unique<Router>(std::move(backends), std::move(authenticate), options.table, options.strangers,
                                 std::move(options.settings));
  } catch (const std::exception& e) {  // the reflection schema cannot be built
    return std::unexpected(std::string(e.what()));
  }

  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &server->port_);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Requests are measured by the router; the transport only caps them, a
  // little above the router's limit so that the router's answer covers the
  // sizes just past it.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxTransportMessageBytes));
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // Memory for transport buffers is bounded, and flow-control windows do not
  // grow with the traffic: a connection holds little that no call asked for.
  grpc::ResourceQuota quota("zorvan-user-server");
  quota.Resize(kTransportMemoryBytes);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // A connection without calls is closed after a while; one with calls is
  // pinged so that a peer that vanished does not hold its calls for ever.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, options.idle_ms);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, options.handshake_ms);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  server->router_->attach(builder, threads);
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    server->server_.reset();
    server->router_.reset();
    return std::unexpected("server transport error: cannot bind " + address);
  }
  server->router_->start();
  return server;
}

Server::~Server() { shutdown(); }

void Server::wait() {
  if (server_) server_->Wait();
}

void Server::shutdown() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  router_->stop();
  server_.reset();
  router_.reset();
}

}  // namespace zorvan::user_server
