#include "server/router.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/byte_buffer.hpp"
#include "proto/wire.hpp"

namespace zorvan::user_server {

namespace {

constexpr std::string_view kTarget = "zorvan_user_server";
constexpr int kCallsAheadPerQueue = 64;



std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

// One call on a completion queue, from its arrival to its last answer.
class ServerCall {
 public:
  ServerCall(Router& router, grpc::ServerCompletionQueue* queue) : router_(router), queue_(queue) {
    router_.service_.RequestCall(&context_, &stream_, queue_, queue_, this);
  }

  void proceed(bool ok) {
    switch (step_) {
      case Step::Requested: return arrived(ok);
      case Step::ReadingUser: return read_user(ok);
      case Step::ReadingReflection: return read_reflection(ok);
      case Step::WritingReflection:
        if (ok) return read_next(Step::ReadingReflection);
        return finish(grpc::Status::OK);
      case Step::Finishing: delete this; return;
    }
  }

 private:
  enum class Step { Requested, ReadingUser, ReadingReflection, WritingReflection, Finishing };

  void arrived(bool ok) {
    if (!ok) {  // the queue is shutting down
      delete this;
      return;
    }
    new ServerCall(router_, queue_);
    path_ = without_query(context_.method());
    if (path_.starts_with(Router::kUserPrefix)) return read_next(Step::ReadingUser);
    if (path_ == Reflection::kPath) return read_next(Step::ReadingReflection);
    finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

  void read_next(Step step) {
    step_ = step;
    stream_.Read(&incoming_, this);
  }

  void read_user(bool ok) {
    if (ok) {
      messages_.push_back(std::move(incoming_));
      incoming_.Clear();
      return read_next(Step::ReadingUser);
    }
    // The request has ended: run the pipeline, off the polling thread unless
    // the handler cannot block.
    step_ = Step::Finishing;
    const Rpc* rpc = router_.find(path_);
    if (rpc != nullptr && !rpc->blocking) return run_user();
    router_.executor_.submit([this] { run_user(); });
  }

  void run_user() {
    Call call{{}, router_.backends_};
    for (const auto& [key, value] : context_.client_metadata())
      call.metadata.add(std::string_view(key.data(), key.size()), std::string(value.data(), value.size()));
    Router::Outcome outcome = router_.run_user_call(path_, call, messages_);
    messages_.clear();
    if (outcome.status.ok()) {
      stream_.WriteAndFinish(to_buffer(outcome.reply), grpc::WriteOptions(), grpc::Status::OK, this);
    } else {
      stream_.Finish(outcome.status, this);
    }
  }

  void read_reflection(bool ok) {
    if (!ok) return finish(grpc::Status::OK);
    grpc::reflection::v1::ServerReflectionRequest request;
    if (auto status = proto::decode(flatten(incoming_), request); !status.ok()) return finish(status);
    step_ = Step::WritingReflection;
    stream_.Write(to_buffer(router_.reflection_.answer(request).SerializeAsString()), this);
  }

  void finish(grpc::Status status) {
    step_ = Step::Finishing;
    stream_.Finish(status, this);
  }

  Router& router_;
  grpc::ServerCompletionQueue* queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Step step_ = Step::Requested;
  std::string path_;
  grpc::ByteBuffer incoming_;
  std::vector<grpc::ByteBuffer> messages_;
};

Router::Router(Backends backends, Authenticator authenticate)
    : backends_(std::move(backends)), authenticate_(std::move(authenticate)) {
  paths_.reserve(rpc_table().size());
  for (const Rpc& rpc : rpc_table()) {
    paths_.push_back(std::string(kUserPrefix) + std::string(rpc.name));
    by_path_.emplace(paths_.back(), &rpc);
  }
}

Router::~Router() { stop(); }

void Router::attach(grpc::ServerBuilder& builder, int threads) {
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < threads; ++i) queues_.push_back(builder.AddCompletionQueue());
}

void Router::start() {
  for (auto& queue : queues_) {
    for (int i = 0; i < kCallsAheadPerQueue; ++i) new ServerCall(*this, queue.get());
    pollers_.emplace_back([q = queue.get()] {
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) static_cast<ServerCall*>(tag)->proceed(ok);
    });
  }
}

void Router::stop() {
  for (auto& queue : queues_) queue->Shutdown();
  for (auto& poller : pollers_) poller.join();
  if (pollers_.empty()) {
    for (auto& queue : queues_) {
      void* tag;
      bool ok;
      while (queue->Next(&tag, &ok)) {
      }
    }
  }
  pollers_.clear();
  queues_.clear();
}

const Rpc* Router::find(std::string_view path) const {
  auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : found->second;
}

Router::Outcome Router::run_user_call(std::string_view path, Call& call, const std::vector<grpc::ByteBuffer>& messages) const {
  if (authenticate_) {
    if (auto admitted = authenticate_(call, path); !admitted) return {admitted.error(), {}};
  }
  const Rpc* found = find(path);
  if (found == nullptr) return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), {}};
  const Rpc& rpc = *found;
  if (rpc.kind == Kind::ClientStreaming) return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), {}};
  if (messages.empty()) return {grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."), {}};

  // Every message of the body is measured and decoded; the handler gets the first.
  std::unique_ptr<google::protobuf::Message> request(rpc.request->New());
  std::unique_ptr<google::protobuf::Message> extra;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Length() > kMaxRequestBytes) {
      return {grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                           "Error, decoded message length too large: found " + std::to_string(messages[i].Length()) +
                               " bytes, the limit is: " + std::to_string(kMaxRequestBytes) + " bytes"),
              {}};
    }
    google::protobuf::Message* target = request.get();
    if (i > 0) {
      if (!extra) extra.reset(rpc.request->New());
      target = extra.get();
    }
    if (auto status = proto::decode(flatten(messages[i]), *target); !status.ok()) return {status, {}};
  }

  if (!rpc.unary) return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), {}};
  try {
    auto reply = rpc.unary(call, *request);
    if (!reply) return {reply.error(), {}};
    return {grpc::Status::OK, std::move(*reply)};
  } catch (const std::exception& e) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}, {"err", e.what()}});
  } catch (...) {
    log::error(kTarget, "Handler failed", {{"rpc", rpc.name}});
  }
  return {grpc::Status(grpc::StatusCode::UNKNOWN, "An unknown error occurred"), {}};
}

}  // namespace zorvan::user_server
