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
  static constexpr std::size_t kMaxTransportMessageBytes = Router::kMaxTransportMessageBytes;
  // Memory the transport may hold in buffers, across all connections.
  static constexpr std::size_t kTransportMemoryBytes = 128 * 1024 * 1024;
  static constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
  static constexpr int kKeepaliveTimeMs = 60 * 1000;
  static constexpr int kKeepaliveTimeoutMs = 20 * 1000;
  // A connection that has not begun HTTP/2 (its preface and first SETTINGS)
  // within this is closed: a silent connection holds a descriptor no longer.
  static constexpr int kHandshakeTimeoutMs = 10 * 1000;

  struct Options {
    int threads = 0;                          // completion queues and polling threads; 0: one a core
    const std::vector<Rpc>* table = nullptr;  // replaces the User service's RPC table (tests)
    int idle_ms = kMaxConnectionIdleMs;       // closes connections that carry no call for that long
    int handshake_ms = kHandshakeTimeoutMs;   // closes connections that have not begun HTTP/2 by then
    StrangerLimits strangers;                 // what unauthenticated bodies and reflection requests may hold
    Settings settings;                        // what the server read at start-up
  };

  // Binds `address` ("0.0.0.0:3005") and starts serving. The error text
  // names the cause when the socket cannot be bound.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& address, Backends backends,
                                                                    Authenticator authenticate, Options options);
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& address, Backends backends,
                                                                    Authenticator authenticate, int threads = 0,
                                                                    const std::vector<Rpc>* table = nullptr,
                                                                    int idle_ms = kMaxConnectionIdleMs);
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
