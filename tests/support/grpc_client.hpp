#pragma once

// A raw gRPC client for tests: sends any number of encoded messages on any
// path and collects every reply message and the final status.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

namespace zorvan::testing {

struct Reply {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::vector<std::string> bodies;
  std::multimap<std::string, std::string> trailers;
};

inline std::shared_ptr<grpc::Channel> channel_to(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

inline Reply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::vector<std::string>& messages,
                      const std::multimap<std::string, std::string>& metadata = {}) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  for (const auto& [k, v] : metadata) context.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  auto wait = [&] {
    void* tag;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  };
  auto stream = stub.PrepareCall(&context, path, &cq);
  stream->StartCall(reinterpret_cast<void*>(1));
  Reply reply;
  if (wait()) {
    for (const auto& m : messages) {
      grpc::Slice slice(m.data(), m.size());
      grpc::ByteBuffer buffer(&slice, 1);
      stream->Write(buffer, reinterpret_cast<void*>(2));
      if (!wait()) break;
    }
    stream->WritesDone(reinterpret_cast<void*>(3));
    wait();
    for (;;) {
      grpc::ByteBuffer in;
      stream->Read(&in, reinterpret_cast<void*>(4));
      if (!wait()) break;
      std::vector<grpc::Slice> slices;
      (void)in.Dump(&slices);
      std::string body;
      for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
      reply.bodies.push_back(std::move(body));
    }
  }
  grpc::Status status;
  stream->Finish(&status, reinterpret_cast<void*>(5));
  wait();
  reply.code = status.error_code();
  reply.message = status.error_message();
  for (const auto& [k, v] : context.GetServerTrailingMetadata())
    reply.trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return reply;
}

}  // namespace zorvan::testing
