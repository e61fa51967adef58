#pragma once

// A scriptable server-streaming backend on loopback for relay tests. Every
// call, on any path, reads its one request; the script turns it into the
// messages to send and how the call ends: with a status, or held open until
// the test drops it (the backend resets its streams, or goes away).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "core/byte_buffer.hpp"

namespace zorvan::testing {

class StreamingBackend {
 public:
  struct Plan {
    std::vector<std::string> messages;   // encoded, sent in order
    std::optional<grpc::Status> ending;  // ends the call after them; none: held open
  };
  using Script = std::function<Plan(const std::string& request)>;

  explicit StreamingBackend(Script script) : script_(std::move(script)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~StreamingBackend() { shutdown(); }
  StreamingBackend(const StreamingBackend&) = delete;
  StreamingBackend& operator=(const StreamingBackend&) = delete;

  int port() const { return port_; }

  // Calls that have sent every message and are held open now.
  int held() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
  }

  // Resets every held stream from the backend's side (RST_STREAM).
  void reset_held() {
    std::lock_guard lock(mutex_);  // recursive: a reset may end its call on this thread
    std::vector<Reactor*> snapshot(held_.begin(), held_.end());
    for (Reactor* reactor : snapshot) {
      if (held_.contains(reactor)) reactor->reset();
    }
  }

  // Stops the backend at once: held calls are cancelled and the connections closed.
  void shutdown() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }

  std::atomic<int> started{0};    // calls whose request was read
  std::atomic<int> cancelled{0};  // calls that saw a cancellation
  std::atomic<int> finished{0};   // calls over

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(StreamingBackend& owner, grpc::GenericCallbackServerContext* context) : owner_(owner), context_(context) {
      StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) return end(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      ++owner_.started;
      plan_ = owner_.script_(flatten(in_));
      next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return end(grpc::Status::CANCELLED);
      next();
    }
    void OnCancel() override {
      ++owner_.cancelled;
      bool was_held;
      {
        std::lock_guard lock(mutex_);
        was_held = holding_;
        holding_ = false;
      }
      if (was_held) end(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.held_.erase(this);
      }
      ++owner_.finished;
      delete this;
    }

    // Called with the owner's lock held.
    void reset() { context_->TryCancel(); }

   private:
    void next() {
      if (sent_ < plan_.messages.size()) {
        out_ = to_buffer(plan_.messages[sent_++]);
        return StartWrite(&out_);
      }
      if (plan_.ending) return end(*plan_.ending);
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.held_.insert(this);
      }
      bool cancelled_already;
      {
        std::lock_guard lock(mutex_);
        holding_ = true;
        cancelled_already = context_->IsCancelled();
        if (cancelled_already) holding_ = false;
      }
      if (cancelled_already) end(grpc::Status::CANCELLED);
    }
    void end(grpc::Status status) {
      {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
      }
      Finish(std::move(status));
    }

    StreamingBackend& owner_;
    grpc::GenericCallbackServerContext* context_;
    std::mutex mutex_;
    bool holding_ = false;
    bool ended_ = false;
    Plan plan_;
    std::size_t sent_ = 0;
    grpc::ByteBuffer in_, out_;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(StreamingBackend& owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      return new Reactor(owner_, context);
    }

   private:
    StreamingBackend& owner_;
  };

  Script script_;
  mutable std::recursive_mutex mutex_;
  std::set<Reactor*> held_;
  int port_ = 0;
  Service service_{*this};
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace zorvan::testing
