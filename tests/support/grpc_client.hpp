/*
 * Opens a loopback channel with no message size limits and runs one streaming call to its end:
 * raw_call writes every message, reads replies until the stream ends, then finishes the call and
 * copies its status, every reply body and the trailers into a Reply.
 */
#pragma once

// A raw gRPC client for tests: sends any number of encoded messages on any
// path and collects every reply message and the final status.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "support/calls.hpp"

namespace zorvan::testing {

struct Reply {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::vector<std::string> bodies;
  std::multimap<std::string, std::string> trailers;
};

inline std::shared_ptr<grpc::Channel> channel_to(int port) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's default size caps, so tests can send and receive oversized messages.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

inline Reply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::vector<std::string>& messages,
                      const std::multimap<std::string, std::string>& metadata = {}) {
  StreamCall call(channel, path, metadata, std::chrono::seconds(20));
  Reply reply;
  if (call.started()) {
    // A refused write means the server answered early; its replies are still read below.
    call.send_all(messages);
    while (auto body = call.read()) reply.bodies.push_back(std::move(*body));
  }
  const grpc::Status status = call.finish();
  reply.code = status.error_code();
  reply.message = status.error_message();
  reply.trailers = call.trailers();
  return reply;
}

}  // namespace zorvan::testing
