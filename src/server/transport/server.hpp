#pragma once

#include <expected>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "backend/backends.hpp"
#include "server/transport/router.hpp"

namespace zorvan::user_server {

// The listening server: the router on a plain-TCP HTTP/2 socket.
class Server {
 public:
  // Binds `address` ("0.0.0.0:3005") and starts serving. The error text
  // names the cause when the socket cannot be bound.
  // `idle_ms` closes connections that carry no call for that long.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& address, Backends backends,
                                                                    Authenticator authenticate, int threads = 0,
                                                                    const std::vector<Rpc>* table = nullptr,
                                                                    int idle_ms = kMaxConnectionIdleMs);

  // Largest message the transport takes; past it gRPC core answers itself.
  static constexpr std::size_t kMaxTransportMessageBytes = Router::kMaxRequestBytes + 1024 * 1024;
  // Memory the transport may hold in buffers, across all connections.
  static constexpr std::size_t kTransportMemoryBytes = 128 * 1024 * 1024;
  static constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
  static constexpr int kKeepaliveTimeMs = 60 * 1000;
  static constexpr int kKeepaliveTimeoutMs = 20 * 1000;
  ~Server();

  int port() const { return port_; }
  // Blocks until the server shuts down.
  void wait();
  void shutdown();

 private:
  Server() = default;
  std::unique_ptr<Router> router_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace zorvan::user_server
