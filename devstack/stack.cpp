#include "devstack/stack.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "devstack/lua_check.hpp"
#include "devstack/store_engine.hpp"
#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/store_service.pb.h"

namespace zorvan::devstack {

namespace pb = google::protobuf;

namespace {

// Every call received, in order, with the messages of client streams and
// the cancellations seen; nothing is kept while it is off.
class Recorder {
 public:
  using Entry = std::shared_ptr<RecordedCall>;

  // The entry of a new call; null while recording is off.
  Entry add(std::string path, std::shared_ptr<const pb::Message> request) {
    std::lock_guard lock(mutex_);
    if (!on_) return nullptr;
    auto entry = std::make_shared<RecordedCall>();
    entry->path = std::move(path);
    entry->request = std::move(request);
    calls_.push_back(entry);
    return entry;
  }
  // One more message of a client stream.
  void append(const Entry& entry, std::shared_ptr<const pb::Message> message) {
    if (!entry) return;
    std::lock_guard lock(mutex_);
    if (!entry->request) entry->request = message;
    entry->messages.push_back(std::move(message));
  }
  void mark_cancelled(const Entry& entry) {
    if (!entry) return;
    std::lock_guard lock(mutex_);
    entry->cancelled = true;
  }
  void set_on(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
    if (!on) calls_.clear();
  }
  std::vector<RecordedCall> calls(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedCall> out;
    for (const auto& c : calls_) {
      if (path.empty() || c->path == path) out.push_back(*c);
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
  std::vector<Entry> calls_;
};

// Pending faults per path; each call of the path takes the first.
class Faults {
 public:
  struct Fault {
    bool without_message = false;
    grpc::Status status;
    bool empty_reply = false;  // an empty reply message, the store left untouched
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
// The script of a server stream (client stream); null when it has none.
using StreamSource = std::function<std::shared_ptr<const StoreEngine::StreamPlan>(const pb::MethodDescriptor&)>;
using ClientStreamSource =
    std::function<std::shared_ptr<const StoreEngine::ClientStreamPlan>(const pb::MethodDescriptor&)>;

// One stand-in service: its schema, its port and how it answers.
class Service {
 public:
  // `file` is any message of the service's schema file: naming it links that
  // file (and so the service) into the generated pool.
  Service(const pb::Descriptor* file, const char* name, CallHandler handler, StreamSource streams = {},
          ClientStreamSource client_streams = {})
      : handler(std::move(handler)), streams(std::move(streams)), client_streams(std::move(client_streams)) {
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
  StreamSource streams;                // absent: server streams are not served
  ClientStreamSource client_streams;  // absent: client streams are not served
  int port = 0;
};

// Threads serving the completion queue; more than one so that a scripted
// answer that blocks does not hold up other calls.
constexpr int kServingThreads = 2;

// How a server stream left open ends when the stand-ins stop.
const grpc::Status kStopping(grpc::StatusCode::UNAVAILABLE, "the stand-in is stopping");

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
    std::vector<Call*> open;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      open.assign(open_.begin(), open_.end());
      open_.clear();
    }
    if (!server_) return;
    // Streams left open end now rather than at the shutdown deadline.
    for (Call* call : open) call->close(kStopping);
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
  // pending at a time) and its done event, each handled with the call's
  // mutex held. A unary call or a server stream reads its one request; a
  // client stream reads message after message until its client half-closes
  // (or its script's count is reached). Then the call answers: a frozen call
  // first waits, answering nothing, until thawed or cancelled by its client;
  // a server stream writes its messages one at a time and, when its script
  // says so, stays open without a pending operation until its client leaves.
  class Call final : public Tag {
   public:
    explicit Call(Server& server) : server_(server) { context_.AsyncNotifyWhenDone(&done_); }

    void on_event(bool ok) override {
      std::unique_lock lock(mutex_);
      switch (state_) {
        case State::requested:
          if (!ok) {  // the server is shutting down; a call that never started has no done event
            lock.unlock();
            delete this;
            return;
          }
          server_.request_next_unless_stopping();
          return start();
        case State::reading:
          if (!ok) return finish({grpc::StatusCode::INVALID_ARGUMENT, "no request message"});
          return received_request();
        case State::receiving:
          // Not ok: the client sent its last message (or left).
          if (!ok) return answer();
          return received_message();
        case State::writing:
          if (!ok) return finish(grpc::Status::CANCELLED);  // the client left
          return write_next();
        case State::frozen:
        case State::open:
          return;
        case State::finishing:
          state_ = State::finished;
          if (!done_seen_) return;
          lock.unlock();
          delete this;
          return;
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

    // Ends a stream left open with `status`.
    void close(const grpc::Status& status) {
      std::lock_guard lock(mutex_);
      if (state_ == State::open) finish(status);
    }

    grpc::GenericServerContext context_;
    grpc::GenericServerAsyncReaderWriter stream_{&context_};

   private:
    enum class State { requested, reading, receiving, frozen, writing, open, finishing, finished };

    struct Done final : Tag {
      explicit Done(Call* call) : call(call) {}
      void on_event(bool) override { call->done(); }
      Call* call;
    };

    // The methods below run with mutex_ held.

    void start() {
      path_ = context_.method();
      service_ = server_.route(context_.host(), path_);
      method_ = service_ ? service_->method(path_) : nullptr;
      if (!method_) return finish({grpc::StatusCode::UNIMPLEMENTED, "unknown method " + path_});
      const bool client_streaming = method_->client_streaming();
      const bool server_streaming = method_->server_streaming();
      if ((client_streaming && server_streaming) || (client_streaming && !service_->client_streams) ||
          (server_streaming && !service_->streams)) {
        return finish({grpc::StatusCode::UNIMPLEMENTED, method_->name() + " is not served by the stand-in"});
      }
      if (!client_streaming) {
        state_ = State::reading;
        stream_.Read(&in_, this);
        return;
      }
      client_plan_ = service_->client_streams(*method_);
      entry_ = server_.recorder_.add(path_, nullptr);
      if (client_plan_ && client_plan_->answer_after == 0u) return answer();
      state_ = State::receiving;
      stream_.Read(&in_, this);
    }

    // A new message of the method's request type from in_; null when it does not decode.
    std::shared_ptr<pb::Message> decoded() {
      auto* factory = pb::MessageFactory::generated_factory();
      std::shared_ptr<pb::Message> message(factory->GetPrototype(method_->input_type())->New());
      if (!decode(in_, *message)) return nullptr;
      return message;
    }

    void received_request() {
      request_ = decoded();
      if (!request_) {
        return finish({grpc::StatusCode::INVALID_ARGUMENT, "cannot decode " + method_->input_type()->full_name()});
      }
      entry_ = server_.recorder_.add(path_, request_);
      answer();
    }

    void received_message() {
      auto message = decoded();
      if (!message) {
        return finish({grpc::StatusCode::INVALID_ARGUMENT, "cannot decode " + method_->input_type()->full_name()});
      }
      server_.recorder_.append(entry_, std::move(message));
      ++received_;
      if (client_plan_ && client_plan_->answer_after && received_ >= *client_plan_->answer_after) return answer();
      state_ = State::receiving;
      stream_.Read(&in_, this);
    }

    // Answers now, or parks the call while its path is frozen.
    void answer() {
      switch (server_.park_if_frozen(this, path_, done_seen_, context_)) {
        case Parking::free:
          return respond();
        case Parking::parked:
          state_ = State::frozen;
          return;
        case Parking::gone:
          return finish(grpc::Status::CANCELLED);
      }
    }

    void respond() {
      auto fault = server_.faults_.take(path_);
      if (fault && !fault->empty_reply) {
        finish(fault->without_message ? grpc::Status::OK : fault->status);
        return;
      }
      if (method_->server_streaming()) return start_stream();
      if (method_->client_streaming()) return answer_client_stream();
      auto* factory = pb::MessageFactory::generated_factory();
      std::unique_ptr<pb::Message> reply(factory->GetPrototype(method_->output_type())->New());
      grpc::Status status = fault ? grpc::Status::OK : service_->handler(*method_, *request_, *reply);
      if (!status.ok()) {
        finish(status);
        return;
      }
      out_ = encode(*reply);
      state_ = State::finishing;
      stream_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, this);
    }

    void start_stream() {
      plan_ = service_->streams(*method_);
      if (!plan_) return finish({grpc::StatusCode::UNIMPLEMENTED, method_->name() + " is not scripted"});
      write_next();
    }

    // Writes the stream's next message, or ends it (or leaves it open) after the last.
    void write_next() {
      if (next_ < plan_->messages.size()) {
        grpc::Slice slice(plan_->messages[next_++]);
        out_ = grpc::ByteBuffer(&slice, 1);
        state_ = State::writing;
        stream_.Write(out_, this);
        return;
      }
      if (plan_->end) return finish(*plan_->end);
      // The client may have left already; the done event has then been seen.
      if (done_seen_) return finish(grpc::Status::CANCELLED);
      if (!server_.keep_open(this)) return finish(kStopping);
      state_ = State::open;
    }

    void answer_client_stream() {
      if (!client_plan_) return finish({grpc::StatusCode::UNIMPLEMENTED, method_->name() + " is not scripted"});
      if (!client_plan_->status.ok()) return finish(client_plan_->status);
      grpc::Slice slice(client_plan_->reply);
      out_ = grpc::ByteBuffer(&slice, 1);
      state_ = State::finishing;
      stream_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, this);
    }

    // Ends the call without a (further) message.
    void finish(const grpc::Status& status) {
      state_ = State::finishing;
      stream_.Finish(status, this);
    }

    void done() {
      std::unique_lock lock(mutex_);
      done_seen_ = true;
      const bool cancelled = context_.IsCancelled();
      if (cancelled) server_.recorder_.mark_cancelled(entry_);
      switch (state_) {
        case State::frozen:
          // Its client gave up while it waited; a call being thawed is left to the thaw.
          if (server_.unpark(this, cancelled)) finish(grpc::Status::CANCELLED);
          return;
        case State::open:
          // A stream being closed by stop() is left to it.
          if (server_.release(this)) finish(grpc::Status::CANCELLED);
          return;
        case State::finished:
          lock.unlock();
          delete this;
          return;
        default:
          return;  // the pending operation fails and ends the call
      }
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
    Recorder::Entry entry_;
    std::shared_ptr<const StoreEngine::StreamPlan> plan_;
    std::size_t next_ = 0;
    std::shared_ptr<const StoreEngine::ClientStreamPlan> client_plan_;
    std::size_t received_ = 0;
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
  enum class Parking { free, parked, gone };

  // Parks a call whose path is frozen; `gone` when its client has already
  // left (its done event seen), which counts as an abandoned frozen call.
  Parking park_if_frozen(Call* call, const std::string& path, bool done_seen, grpc::GenericServerContext& context) {
    std::lock_guard lock(mutex_);
    if (!faults_.frozen(path)) return Parking::free;
    if (done_seen) {
      if (context.IsCancelled()) ++abandoned_;
      return Parking::gone;
    }
    parked_.insert(call);
    return Parking::parked;
  }
  // False when the call is no longer parked (a thaw has taken it).
  bool unpark(Call* call, bool cancelled) {
    std::lock_guard lock(mutex_);
    if (parked_.erase(call) == 0) return false;
    if (cancelled) ++abandoned_;
    return true;
  }
  // Keeps a stream open until its client leaves; false once stopping.
  bool keep_open(Call* call) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    open_.insert(call);
    return true;
  }
  // False when the stream is no longer kept open (stop() has taken it).
  bool release(Call* call) {
    std::lock_guard lock(mutex_);
    return open_.erase(call) != 0;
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
  std::set<Call*> open_;  // server streams left open after their messages
  int abandoned_ = 0;
};

// The error object of a script that does not compile: title "Validation
// Error", status "400", code "lua_syntax_error", the line and Lua's message
// as detail, and the line under the meta key "line" (an Int64Value).
lambda::v1::ErrorObject lua_syntax_error(const LuaProblem& problem) {
  lambda::v1::ErrorObject error;
  error.set_title("Validation Error");
  error.set_status("400");
  error.set_code("lua_syntax_error");
  if (problem.line > 0) {
    error.set_detail("Line " + std::to_string(problem.line) + ": " + problem.message);
    google::protobuf::Int64Value line;
    line.set_value(problem.line);
    (*error.mutable_meta())["line"].PackFrom(line);
  } else {
    error.set_detail(problem.message);
  }
  return error;
}

// A scripted answer: a reply, or a failure.
template <class Reply>
using Scripted = std::variant<Reply, grpc::Status>;

}  // namespace

struct Stack::Impl {
  Recorder recorder;
  Faults faults;
  StoreEngine store;

  std::mutex script_mutex;
  std::shared_ptr<const TunnelScript> script;
  // By script text.
  std::map<std::string, Scripted<std::vector<lambda::v1::ErrorObject>>, std::less<>> validate_lambda;
  std::map<std::string, Scripted<std::vector<lambda::v1::ErrorObject>>, std::less<>> validate_trigger;
  // By lambda id.
  std::map<std::string, Scripted<lambda::v1::RunLambdaResponse>, std::less<>> run_lambda;
  // By device id.
  std::map<std::string, grpc::Status, std::less<>> reconfigure_failures;

  Service store_service{store::v1::NoopRequest::descriptor(), "zorvan.store.v1.Store",
                        [this](const pb::MethodDescriptor& m, const pb::Message& request, pb::Message& reply) {
                          return store.handle(m, request, reply);
                        },
                        [this](const pb::MethodDescriptor& m) { return store.stream_plan(m); },
                        [this](const pb::MethodDescriptor& m) { return store.client_stream_plan(m); }};
  Service lambda_service{lambda::v1::NoopRequest::descriptor(), "zorvan.lambda.v1.Lambda",
                         [this](const pb::MethodDescriptor& m, const pb::Message& request, pb::Message& reply) {
                           return lambda(m, request, reply);
                         }};
  Service reconfig_service{reconfig::v1::NoopRequest::descriptor(), "zorvan.reconfig.v1.Reconfig",
                           [this](const pb::MethodDescriptor& m, const pb::Message& request, pb::Message& reply) {
                             return reconfig(m, request, reply);
                           }};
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

  // Unscripted: a Lua script (content type text/x-lua) is compiled, never
  // run, and answers the syntax error Lua reports; any other script answers
  // no errors; RunLambda answers an empty run result.
  grpc::Status lambda(const pb::MethodDescriptor& method, const pb::Message& request, pb::Message& reply) {
    auto validation = [&](const auto& scripts, const std::string& text, const std::string& content_type,
                          google::protobuf::RepeatedPtrField<lambda::v1::ErrorObject>& errors) {
      {
        std::lock_guard lock(script_mutex);
        auto found = scripts.find(text);
        if (found != scripts.end()) {
          if (auto* status = std::get_if<grpc::Status>(&found->second)) return *status;
          for (const auto& e : std::get<0>(found->second)) *errors.Add() = e;
          return grpc::Status::OK;
        }
      }
      if (content_type != kLuaContentType) return grpc::Status::OK;
      auto problem = check_lua(text);
      if (!problem) return grpc::Status::OK;
      if (problem->out_of_memory) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Script too large to check");
      *errors.Add() = lua_syntax_error(*problem);
      return grpc::Status::OK;
    };
    if (method.name() == "ValidateLambda") {
      const auto& asked = dynamic_cast<const lambda::v1::ValidateLambdaRequest&>(request);
      return validation(validate_lambda, asked.script(), asked.script_content_type(),
                        *dynamic_cast<lambda::v1::ValidateLambdaResponse&>(reply).mutable_errors());
    }
    if (method.name() == "ValidateLambdaTrigger") {
      const auto& asked = dynamic_cast<const lambda::v1::ValidateLambdaTriggerRequest&>(request);
      return validation(validate_trigger, asked.script(), asked.script_content_type(),
                        *dynamic_cast<lambda::v1::ValidateLambdaTriggerResponse&>(reply).mutable_errors());
    }
    if (method.name() == "RunLambda") {
      std::lock_guard lock(script_mutex);
      auto found = run_lambda.find(dynamic_cast<const lambda::v1::RunLambdaRequest&>(request).lambda_id());
      if (found == run_lambda.end()) return grpc::Status::OK;
      if (auto* status = std::get_if<grpc::Status>(&found->second)) return *status;
      reply.CopyFrom(std::get<0>(found->second));
    }
    return grpc::Status::OK;
  }

  // Unscripted: an empty reply.
  grpc::Status reconfig(const pb::MethodDescriptor& method, const pb::Message& request, pb::Message&) {
    if (method.name() != "ReconfigureDevice") return grpc::Status::OK;
    std::lock_guard lock(script_mutex);
    auto found =
        reconfigure_failures.find(dynamic_cast<const reconfig::v1::ReconfigureDeviceRequest&>(request).device_id());
    return found == reconfigure_failures.end() ? grpc::Status::OK : found->second;
  }

  // The store method at `path`, which must stream as `server_streaming` and
  // `client_streaming` say.
  const pb::MethodDescriptor& store_stream(const std::string& path, bool server_streaming, bool client_streaming) {
    const pb::MethodDescriptor* method = store_service.method(path);
    if (!method || method->server_streaming() != server_streaming || method->client_streaming() != client_streaming) {
      throw std::invalid_argument(path + " is no " + (server_streaming ? "server" : "client") +
                                  "-streaming store RPC");
    }
    return *method;
  }

  static std::string encoded(const pb::Message& message, const pb::Descriptor& type, const std::string& path) {
    if (message.GetDescriptor() != &type) {
      throw std::invalid_argument(path + " answers " + type.full_name() + ", not " +
                                  message.GetDescriptor()->full_name());
    }
    return message.SerializeAsString();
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

int Stack::cancelled_calls(std::string_view path) const {
  int count = 0;
  for (const auto& call : impl_->recorder.calls(path)) count += call.cancelled ? 1 : 0;
  return count;
}

void Stack::fail_next(const std::string& path, grpc::Status status, int count) {
  impl_->faults.add(path, {false, std::move(status)}, count);
}

void Stack::answer_without_message(const std::string& path, int count) {
  impl_->faults.add(path, {true, grpc::Status::OK}, count);
}

void Stack::answer_empty(const std::string& path, int count) {
  impl_->faults.add(path, {false, grpc::Status::OK, true}, count);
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

void Stack::script_stream(const std::string& path, StreamScript script) {
  const pb::MethodDescriptor& method = impl_->store_stream(path, true, false);
  StoreEngine::StreamPlan plan;
  for (const auto& message : script.messages) {
    if (!message) throw std::invalid_argument("a null message in the script of " + path);
    plan.messages.push_back(Impl::encoded(*message, *method.output_type(), path));
  }
  plan.end = std::move(script.end);
  impl_->store.script_stream(method, std::move(plan));
}

void Stack::refuse_stream(const std::string& path, grpc::Status status) {
  script_stream(path, StreamScript{{}, std::move(status)});
}

void Stack::script_client_stream(const std::string& path, ClientStreamScript script) {
  const pb::MethodDescriptor& method = impl_->store_stream(path, false, true);
  StoreEngine::ClientStreamPlan plan;
  if (script.reply) plan.reply = Impl::encoded(*script.reply, *method.output_type(), path);
  plan.status = std::move(script.status);
  plan.answer_after = script.answer_after;
  impl_->store.script_client_stream(method, std::move(plan));
}

void Stack::script_client_stream(const std::string& path, const pb::Message& reply) {
  std::shared_ptr<pb::Message> copy(reply.New());
  copy->CopyFrom(reply);
  script_client_stream(path, ClientStreamScript{std::move(copy), grpc::Status::OK, std::nullopt});
}

void Stack::script_client_stream(const std::string& path, grpc::Status status) {
  script_client_stream(path, ClientStreamScript{nullptr, std::move(status), std::nullopt});
}

void Stack::script_validate_lambda(const std::string& script, std::vector<lambda::v1::ErrorObject> errors) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->validate_lambda.insert_or_assign(script, std::move(errors));
}

void Stack::script_validate_lambda(const std::string& script, grpc::Status status) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->validate_lambda.insert_or_assign(script, std::move(status));
}

void Stack::script_validate_lambda_trigger(const std::string& script, std::vector<lambda::v1::ErrorObject> errors) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->validate_trigger.insert_or_assign(script, std::move(errors));
}

void Stack::script_validate_lambda_trigger(const std::string& script, grpc::Status status) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->validate_trigger.insert_or_assign(script, std::move(status));
}

void Stack::script_run_lambda(const std::string& lambda_id, lambda::v1::RunLambdaResponse reply) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->run_lambda.insert_or_assign(lambda_id, std::move(reply));
}

void Stack::script_run_lambda(const std::string& lambda_id, grpc::Status status) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->run_lambda.insert_or_assign(lambda_id, std::move(status));
}

void Stack::fail_reconfigure(const std::string& device_id, grpc::Status status) {
  std::lock_guard lock(impl_->script_mutex);
  impl_->reconfigure_failures.insert_or_assign(device_id, std::move(status));
}

void Stack::clear_reconfigure_failure(const std::string& device_id) {
  std::lock_guard lock(impl_->script_mutex);
  if (auto found = impl_->reconfigure_failures.find(device_id); found != impl_->reconfigure_failures.end()) {
    impl_->reconfigure_failures.erase(found);
  }
}

void Stack::wait() { impl_->server.wait(); }

}  // namespace zorvan::devstack
