#pragma once

#include <expected>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "backend/backends.hpp"
#include "server/router.hpp"

namespace zorvan::user_server {

// The listening server: the router on a plain-TCP HTTP/2 socket.
class Server {
 public:
  // Binds `address` ("0.0.0.0:3005") and starts serving. The error text
  // names the cause when the socket cannot be bound.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& address, Backends backends,
                                                                    Authenticator authenticate, int threads = 0,
                                                                    const std::vector<Rpc>* table = nullptr);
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
