#include "devstack/stack.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "devstack/store_engine.hpp"
#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/store_service.pb.h"

namespace zorvan::devstack {

namespace pb = google::protobuf;

namespace {

// Every call received, in order.
class Recorder {
 public:
  void add(std::string path, std::shared_ptr<const pb::Message> request) {
    std::lock_guard lock(mutex_);
    if (on_) calls_.push_back({std::move(path), std::move(request)});
  }
  void set_on(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
    if (!on) calls_.clear();
  }
  std::vector<RecordedCall> calls(std::string_view path) const {
    std::lock_guard lock(mutex_);
    if (path.empty()) return calls_;
    std::vector<RecordedCall> out;
    for (const auto& c : calls_) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool on_ = true;
  std::vector<RecordedCall> calls_;
};

// Pending faults per path; each call of the path takes the first.
class Faults {
 public:
  struct Fault {
    bool without_message = false;
    grpc::Status status;
  };
  void add(const std::string& path, Fault fault, int count) {
    std::lock_guard lock(mutex_);
    auto& queue = pending_[path];
    for (int i = 0; i < count; ++i) queue.push_back(fault);
  }
  void freeze(const std::string& path) {
    std::lock_guard lock(mutex_);
    frozen_.insert(path);
  }
  void thaw() {
    std::lock_guard lock(mutex_);
    frozen_.clear();
  }
  bool frozen(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return frozen_.contains(path) || frozen_.contains("");
  }
  std::optional<Fault> take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(path);
    if (it == pending_.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.pop_front();
    return fault;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Fault>, std::less<>> pending_;
  std::set<std::string, std::less<>> frozen_;
};

grpc::ByteBuffer encode(const pb::Message& message) {
  grpc::Slice slice(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

bool decode(const grpc::ByteBuffer& buffer, pb::Message& message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return message.ParseFromString(bytes);
}

// Answers one call: `reply` is an empty message of the method's reply type.
using CallHandler = std::function<grpc::Status(const pb::MethodDescriptor&, const pb::Message& request, pb::Message& reply)>;

// One stand-in service: its schema, its port and how it answers.
class Service {
 public:
  // `file` is any message of the service's schema file: naming it links that
  // file (and so the service) into the generated pool.
  Service(const pb::Descriptor* file, const char* name, CallHandler handler) : handler(std::move(handler)) {
    (void)file;
    descriptor = pb::DescriptorPool::generated_pool()->FindServiceByName(name);
    if (!descriptor) throw std::runtime_error(std::string("no service ") + name + " in the generated pool");
  }

  // The method of this service at `path` ("/pkg.Service/Method").
  const pb::MethodDescriptor* method(std::string_view path) const {
    const std::string& name = descriptor->full_name();
    if (!serves(path)) return nullptr;
    return descriptor->FindMethodByName(std::string(path.substr(name.size() + 2)));
  }
  bool serves(std::string_view path) const {
    const std::string& name = descriptor->full_name();
    return path.size() > name.size() + 2 && path[0] == '/' && path.substr(1, name.size()) == name &&
           path[name.size() + 1] == '/';
  }

  const pb::ServiceDescriptor* descriptor = nullptr;
  CallHandler handler;
  int port = 0;
};

// Threads serving the completion queue; more than one so that a scripted
// answer that blocks does not hold up other calls.
constexpr int kServingThreads = 2;

// The stand-ins on one gRPC server that listens on each service's port, with
// one completion queue (a queue and a polling thread per service would make
// every call pay for a hand-over between polling threads). A call belongs to
// the service of the port it was sent to, read from its authority
// ("127.0.0.1:3001"); when that names no port of ours, to the service its
// path names.
class Server {
 public:
  Server(std::vector<Service*> services, Recorder& recorder, Faults& faults)
      : services_(std::move(services)), recorder_(recorder), faults_(faults) {}
  ~Server() { stop(); }

  void start(const std::vector<int>& ports) {
    grpc::ServerBuilder builder;
    for (std::size_t i = 0; i < services_.size(); ++i) {
      builder.AddListeningPort("127.0.0.1:" + std::to_string(ports[i]), grpc::InsecureServerCredentials(),
                               &services_[i]->port);
    }
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterAsyncGenericService(&generic_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (!server_) {
      std::string asked;
      for (std::size_t i = 0; i < services_.size(); ++i) {
        asked += (i ? ", " : "") + services_[i]->descriptor->name() + " " + std::to_string(ports[i]);
      }
      throw std::runtime_error("cannot listen on 127.0.0.1 ports " + asked + " (0: any free port)");
    }
    {
      std::lock_guard lock(mutex_);
      request_next();
    }
    for (int i = 0; i < kServingThreads; ++i) threads_.emplace_back([this] { serve(); });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    cq_->Shutdown();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void wait() {
    if (server_) server_->Wait();
  }

 private:
  struct Tag {
    virtual void on_event(bool ok) = 0;

   protected:
    ~Tag() = default;
  };

  // One call, driven by its completion-queue events: its own operations (one
  // pending at a time) and its done event. A frozen call waits, answering
  // nothing, until thawed or cancelled by its client.
  class Call final : public Tag {
   public:
    explicit Call(Server& server) : server_(server) { context_.AsyncNotifyWhenDone(&done_); }

    void on_event(bool ok) override {
      switch (state_) {
        case State::requested:
          if (!ok) {  // the server is shutting down; a call that never started has no done event
            delete this;
            return;
          }
          server_.request_next_unless_stopping();
          return start();
        case State::reading:
          if (!ok) return finish({grpc::StatusCode::INVALID_ARGUMENT, "no request message"});
          return answer();
        case State::frozen:
          return;
        case State::finishing: {
          bool over;
          {
            std::lock_guard lock(mutex_);
            state_ = State::finished;
            over = done_seen_;
          }
          if (over) delete this;
          return;
        }
        case State::finished:
          return;
      }
    }

    // Answers a frozen call now; false when it was answered already.
    bool thaw() {
      std::lock_guard lock(mutex_);
      if (state_ != State::frozen) return false;
      respond();
      return true;
    }

    grpc::GenericServerContext context_;
    grpc::GenericServerAsyncReaderWriter stream_{&context_};

   private:
    enum class State { requested, reading, frozen, finishing, finished };

    struct Done final : Tag {
      explicit Done(Call* call) : call(call) {}
      void on_event(bool) override { call->done(); }
      Call* call;
    };

    void start() {
      path_ = context_.method();
      service_ = server_.route(context_.host(), path_);
      method_ = service_ ? service_->method(path_) : nullptr;
      if (!method_) {
        finish({grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path_});
      } else if (method_->client_streaming() || method_->server_streaming()) {
        finish({grpc::StatusCode::UNIMPLEMENTED, method_->name() + " is not served by the stand-in"});
      } else {
        state_ = State::reading;
        stream_.Read(&in_, this);
      }
    }

    void answer() {
      auto* factory = pb::MessageFactory::generated_factory();
      request_.reset(factory->GetPrototype(method_->input_type())->New());
      if (!decode(in_, *request_)) {
        finish({grpc::StatusCode::INVALID_ARGUMENT, "cannot decode " + method_->input_type()->full_name()});
        return;
      }
      server_.recorder_.add(path_, request_);
      std::lock_guard lock(mutex_);
      if (server_.park_if_frozen(this, path_)) {
        state_ = State::frozen;
        return;
      }
      respond();
    }

    // Called with mutex_ held.
    void respond() {
      if (auto fault = server_.faults_.take(path_)) {
        finish(fault->without_message ? grpc::Status::OK : fault->status);
        return;
      }
      auto* factory = pb::MessageFactory::generated_factory();
      std::unique_ptr<pb::Message> reply(factory->GetPrototype(method_->output_type())->New());
      grpc::Status status = service_->handler(*method_, *request_, *reply);
      if (!status.ok()) {
        finish(status);
        return;
      }
      out_ = encode(*reply);
      state_ = State::finishing;
      stream_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, this);
    }

    // Ends the call without a reply message.
    void finish(const grpc::Status& status) {
      state_ = State::finishing;
      stream_.Finish(status, this);
    }

    void done() {
      {
        std::lock_guard lock(mutex_);
        done_seen_ = true;
        // Its client gave up while it waited; a call being thawed is left to the thaw.
        if (state_ == State::frozen && server_.unpark(this, context_.IsCancelled())) {
          finish(grpc::Status::CANCELLED);
          return;
        }
        if (state_ != State::finished) return;
      }
      delete this;
    }

    Server& server_;
    std::mutex mutex_;
    State state_ = State::requested;
    bool done_seen_ = false;
    Done done_{this};
    std::string path_;
    const Service* service_ = nullptr;
    const pb::MethodDescriptor* method_ = nullptr;
    std::shared_ptr<pb::Message> request_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
  };

 public:
  // Answers every frozen call.
  void thaw() {
    std::vector<Call*> calls;
    {
      std::lock_guard lock(mutex_);
      faults_.thaw();
      calls.assign(parked_.begin(), parked_.end());
      parked_.clear();
    }
    for (Call* call : calls) call->thaw();
  }
  std::size_t parked() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }
  int abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  bool park_if_frozen(Call* call, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!faults_.frozen(path)) return false;
    parked_.insert(call);
    return true;
  }
  // False when the call is no longer parked (a thaw has taken it).
  bool unpark(Call* call, bool cancelled) {
    std::lock_guard lock(mutex_);
    if (parked_.erase(call) == 0) return false;
    if (cancelled) ++abandoned_;
    return true;
  }

  const Service* route(std::string_view authority, std::string_view path) const {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      std::string_view digits = authority.substr(colon + 1);
      int port = 0;
      for (char c : digits) port = c >= '0' && c <= '9' && port < 100000 ? port * 10 + (c - '0') : -1;
      for (const Service* s : services_) {
        if (!digits.empty() && s->port == port) return s;
      }
    }
    for (const Service* s : services_) {
      if (s->serves(path)) return s;
    }
    return nullptr;
  }

  // Callers hold mutex_.
  void request_next() {
    auto* call = new Call(*this);
    generic_.RequestCall(&call->context_, &call->stream_, cq_.get(), cq_.get(), call);
  }

  void request_next_unless_stopping() {
    std::lock_guard lock(mutex_);
    if (!stopping_) request_next();
  }

  void serve() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->on_event(ok);
  }

  std::vector<Service*> services_;
  Recorder& recorder_;
  Faults& faults_;
  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::set<Call*> parked_;
  int abandoned_ = 0;
};

grpc::Status empty_reply(const pb::MethodDescriptor&, const pb::Message&, pb::Message&) { return grpc::Status::OK; }

}  // namespace

struct Stack::Impl {
  Recorder recorder;
  Faults faults;
  StoreEngine store;

  std::mutex script_mutex;
  std::shared_ptr<const TunnelScript> script;

  Service store_service{store::v1::NoopRequest::descriptor(), "zorvan.store.v1.Store",
                        [this](const pb::MethodDescriptor& m, const pb::Message& request, pb::Message& reply) {
                          return store.handle(m, request, reply);
                        }};
  Service lambda_service{lambda::v1::NoopRequest::descriptor(), "zorvan.lambda.v1.Lambda", empty_reply};
  Service reconfig_service{reconfig::v1::NoopRequest::descriptor(), "zorvan.reconfig.v1.Reconfig", empty_reply};
  Service agent_service{agent::v2::NoopRequest::descriptor(), "zorvan.agent.v2.Agent",
                        [this](const pb::MethodDescriptor& m, const pb::Message& request, pb::Message& reply) {
                          return agent(m, request, reply);
                        }};

  // Last: stops before the services and the state it serves go away.
  Server server{{&store_service, &lambda_service, &reconfig_service, &agent_service}, recorder, faults};

  grpc::Status agent(const pb::MethodDescriptor& method, const pb::Message& request, pb::Message& reply) {
    if (method.name() != "TunnelRpc") return grpc::Status::OK;
    std::shared_ptr<const TunnelScript> current;
    {
      std::lock_guard lock(script_mutex);
      current = script;
    }
    if (!current || !*current) return {grpc::StatusCode::UNIMPLEMENTED, "TunnelRpc is not scripted"};
    return (*current)(dynamic_cast<const agent::v2::TunnelRpcRequest&>(request),
                      dynamic_cast<agent::v2::TunnelRpcResponse&>(reply));
  }
};

Stack::Stack(Ports ports) : impl_(std::make_unique<Impl>()) {
  impl_->server.start({ports.store, ports.lambda, ports.reconfig, ports.agent});
}

Stack::~Stack() = default;

Ports Stack::ports() const {
  return {impl_->store_service.port, impl_->lambda_service.port, impl_->reconfig_service.port,
          impl_->agent_service.port};
}

namespace {
std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }
}  // namespace

std::string Stack::store_url() const { return url(impl_->store_service.port); }
std::string Stack::lambda_url() const { return url(impl_->lambda_service.port); }
std::string Stack::reconfig_url() const { return url(impl_->reconfig_service.port); }
std::string Stack::agent_url() const { return url(impl_->agent_service.port); }

Store& Stack::store() { return impl_->store; }

std::vector<RecordedCall> Stack::calls(std::string_view path) const { return impl_->recorder.calls(path); }
void Stack::clear_calls() { impl_->recorder.clear(); }

void Stack::fail_next(const std::string& path, grpc::Status status, int count) {
  impl_->faults.add(path, {false, std::move(status)}, count);
}

void Stack::answer_without_message(const std::string& path, int count) {
  impl_->faults.add(path, {true, grpc::Status::OK}, count);
}

void Stack::freeze(const std::string& path) { impl_->faults.freeze(path); }

void Stack::thaw() { impl_->server.thaw(); }

std::size_t Stack::frozen_calls() const { return impl_->server.parked(); }

int Stack::abandoned_calls() const { return impl_->server.abandoned(); }

void Stack::set_recording(bool on) { impl_->recorder.set_on(on); }

void Stack::script_agent(TunnelScript script) {
  auto shared = std::make_shared<const TunnelScript>(std::move(script));
  std::lock_guard lock(impl_->script_mutex);
  impl_->script = std::move(shared);
}

void Stack::wait() { impl_->server.wait(); }

}  // namespace zorvan::devstack
