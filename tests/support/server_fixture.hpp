#pragma once

// Starts the backend stand-ins and the server in-process on free ports.

#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "backend/backends.hpp"
#include "devstack/stack.hpp"
#include "server/transport/server.hpp"
#include "support/grpc_client.hpp"

namespace zorvan::testing {

inline std::shared_ptr<grpc::Channel> backend_channel(const std::string& url) {
  std::string target = url.substr(url.find("://") + 3);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), backend::channel_arguments());
}

inline Backends backends_of(const devstack::Stack& stack) {
  return Backends{backend_channel(stack.store_url()), backend_channel(stack.lambda_url()),
                  backend_channel(stack.reconfig_url()), backend_channel(stack.agent_url())};
}

// A test's authentication stage written as a plain function.
inline Task<Result<void>> settled(Result<void> result) { co_return result; }

template <class F>
user_server::Authenticator plain_authenticator(F judge) {
  return [judge](Call& call, std::string_view path) { return settled(judge(call, path)); };
}

class ServerFixture : public ::testing::Test {
 protected:
  // Starts the server with `settings`.
  void start_server(user_server::Authenticator authenticate) {
    authenticate_ = std::move(authenticate);
    backends = backends_of(stack);
    auto started = user_server::Server::start("127.0.0.1:0", backends, authenticate_,
                                              user_server::Server::Options{.threads = 2, .settings = settings});
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    channel = channel_to(server->port());
  }

  // Changes the settings and starts the server anew with them: a server reads
  // its settings once, when it starts. The backend stand-ins stay as they are.
  template <class Change>
  void change_settings(Change change) {
    change(settings);
    server.reset();
    start_server(authenticate_);
  }

  Reply call(const std::string& path, const std::vector<std::string>& messages,
             const std::multimap<std::string, std::string>& metadata = {}) {
    return raw_call(channel, path, messages, metadata);
  }

  devstack::Stack stack;
  // What the server reads at start-up; set before start_server, or through change_settings.
  Settings settings;
  Backends backends;
  std::unique_ptr<user_server::Server> server;
  std::shared_ptr<grpc::Channel> channel;

 private:
  user_server::Authenticator authenticate_;
};

}  // namespace zorvan::testing
