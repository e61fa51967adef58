#pragma once

// Client calls for tests that drive a call themselves: unary calls in flight
// at once on one completion queue, a streaming call step by step, and a
// message of a chosen size.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

namespace zorvan::testing {

// A message of `total` bytes holding one unknown bytes field (field 15).
inline std::string padded(std::size_t total) {
  std::size_t payload = total - 1 - 4;  // key byte and a four-byte length
  std::string out = "\x7a";             // field 15, length-delimited
  std::size_t n = payload;
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((n & 0x7f) | (i < 3 ? 0x80 : 0));
    n >>= 7;
  }
  return out + std::string(payload, 'x');
}

namespace detail {

inline grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

inline void drain(grpc::CompletionQueue& queue) {
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace detail

// Unary calls of one request in flight at once on one completion queue, each
// with its own deadline (none: no deadline), ended by the server, their
// deadlines or the test. Those still in flight at the end are cancelled.
class UnaryCalls {
 public:
  using Deadline = std::optional<std::chrono::milliseconds>;

  UnaryCalls(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& body,
             const std::multimap<std::string, std::string>& metadata, const std::vector<Deadline>& deadlines)
      : stub_(channel), calls_(deadlines.size()) {
    const grpc::ByteBuffer request = detail::buffer_of(body);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      Call& call = calls_[i];
      if (deadlines[i]) call.context.set_deadline(std::chrono::system_clock::now() + *deadlines[i]);
      for (const auto& [k, v] : metadata) call.context.AddMetadata(k, v);
      call.reader = stub_.PrepareUnaryCall(&call.context, path, request, &queue_);
      call.reader->StartCall();
      call.reader->Finish(&call.reply, &call.status, &call);
    }
  }
  // `count` calls, each with `deadline`.
  UnaryCalls(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::string& body,
             const std::multimap<std::string, std::string>& metadata, std::size_t count, Deadline deadline)
      : UnaryCalls(channel, path, body, metadata, std::vector<Deadline>(count, deadline)) {}

  ~UnaryCalls() {
    cancel();
    while (pending_ > 0) next();
    detail::drain(queue_);
  }

  // The client gives up every call.
  void cancel() {
    for (auto& call : calls_) call.context.TryCancel();
  }

  // Waits until `count` calls have ended.
  void wait_for(std::size_t count) {
    while (calls_.size() - pending_ < count) next();
  }
  // Waits for every call; answers how many ended with `code`.
  int wait_all(grpc::StatusCode code) {
    wait_for(calls_.size());
    return codes()[code];
  }
  // Waits up to `limit` for every call to end; whether they all have.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::system_clock::now() + limit;
    while (pending_ > 0) {
      void* tag;
      bool ok;
      if (queue_.AsyncNext(&tag, &ok, end) != grpc::CompletionQueue::GOT_EVENT) return false;
      --pending_;
    }
    return true;
  }

  // How many calls ended with each status code.
  std::map<grpc::StatusCode, int> codes() const {
    std::map<grpc::StatusCode, int> out;
    for (const auto& call : calls_) out[call.status.error_code()] += 1;
    return out;
  }
  const grpc::Status& status(std::size_t i = 0) const { return calls_[i].status; }
  // The reply's bytes; empty when there is none.
  std::string reply(std::size_t i = 0) const {
    return calls_[i].reply.Valid() ? detail::bytes_of(calls_[i].reply) : std::string();
  }

 private:
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
  };
  void next() {
    void* tag;
    bool ok;
    if (queue_.Next(&tag, &ok)) --pending_;
  }

  grpc::GenericStub stub_;
  grpc::CompletionQueue queue_;
  std::vector<Call> calls_;
  std::size_t pending_ = calls_.size();
};

// A streaming call driven step by step by the client: each operation waits
// for its own completion. A call not finished by the test is cancelled.
class StreamCall {
 public:
  StreamCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const std::multimap<std::string, std::string>& metadata = {},
             std::optional<std::chrono::milliseconds> deadline = std::nullopt)
      : stub_(channel) {
    if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
    for (const auto& [k, v] : metadata) context_.AddMetadata(k, v);
    call_ = stub_.PrepareCall(&context_, path, &queue_);
    call_->StartCall(nullptr);
    started_ = wait();
  }
  ~StreamCall() {
    if (!finished_) cancel();
    detail::drain(queue_);
  }

  bool started() const { return started_; }

  bool write(const grpc::ByteBuffer& message) {
    call_->Write(message, nullptr);
    return wait();
  }
  bool write(const std::string& bytes) { return write(detail::buffer_of(bytes)); }
  template <class M>
    requires requires(const M& m) { m.SerializeAsString(); }
  bool write(const M& message) {
    return write(message.SerializeAsString());
  }
  bool writes_done() {
    call_->WritesDone(nullptr);
    return wait();
  }
  // Once started, writes `messages` until one is refused, then closes the
  // client's side; whether the call started and took every message.
  bool send_all(const std::vector<std::string>& messages) {
    if (!started_) return false;
    bool all = true;
    for (const auto& m : messages) {
      if (!write(m)) {
        all = false;  // the server has answered already
        break;
      }
    }
    const bool done = writes_done();
    return all && done;
  }

  // The next message's bytes; nullopt once the stream has ended.
  std::optional<std::string> read() {
    grpc::ByteBuffer in;
    call_->Read(&in, nullptr);
    if (!wait()) return std::nullopt;
    return detail::bytes_of(in);
  }
  // Every message until the stream ends, then its status.
  template <class M>
  std::vector<M> read_all(grpc::Status& status) {
    std::vector<M> out;
    while (auto bytes = read()) EXPECT_TRUE(out.emplace_back().ParseFromString(*bytes));
    status = finish();
    return out;
  }
  grpc::Status finish() {
    grpc::Status status;
    call_->Finish(&status, nullptr);
    wait();
    finished_ = true;
    return status;
  }
  // The client gives up.
  grpc::Status cancel() {
    context_.TryCancel();
    return finish();
  }
  // The server's trailing metadata, once finished.
  std::multimap<std::string, std::string> trailers() const {
    std::multimap<std::string, std::string> out;
    for (const auto& [k, v] : context_.GetServerTrailingMetadata())
      out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return out;
  }

 private:
  bool wait() {
    void* tag;
    bool ok = false;
    queue_.Next(&tag, &ok);
    return ok;
  }
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace zorvan::testing
