// Load benchmark: Noop through the server against a minimal completion-queue
// generic server (the ceiling), and a store round trip made by a handler
// against the same call made directly to the store stand-in.
//
//   zorvan-bench [seconds-per-run]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "devstack/stack.hpp"
#include "server/server.hpp"
#include "server/startup.hpp"
#include "zorvan/store/v1/role.pb.h"
#include "zorvan/user/v1/role_ops.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The ceiling: answers every call with an empty message, nothing else.
class EmptyServer {
 public:
  EmptyServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) queues_.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    for (auto& q : queues_) {
      for (int i = 0; i < 64; ++i) new Call(service_, q.get());
      threads_.emplace_back([q = q.get()] {
        void* tag;
        bool ok;
        while (q->Next(&tag, &ok)) static_cast<Call*>(tag)->proceed(ok);
      });
    }
  }
  ~EmptyServer() {
    server_->Shutdown(std::chrono::system_clock::now());
    for (auto& q : queues_) q->Shutdown();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  struct Call {
    Call(grpc::AsyncGenericService& s, grpc::ServerCompletionQueue* q) : service(s), queue(q) {
      service.RequestCall(&context, &stream, queue, queue, this);
    }
    void proceed(bool ok) {
      switch (step) {
        case 0:
          if (!ok) {
            delete this;
            return;
          }
          new Call(service, queue);
          step = 1;
          stream.Read(&in, this);
          return;
        case 1: {
          if (ok) {  // drain until the client half-closes
            stream.Read(&in, this);
            return;
          }
          step = 2;
          grpc::Slice empty;
          stream.WriteAndFinish(grpc::ByteBuffer(&empty, 1), grpc::WriteOptions(), grpc::Status::OK, this);
          return;
        }
        default: delete this;
      }
    }
    grpc::AsyncGenericService& service;
    grpc::ServerCompletionQueue* queue;
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream{&context};
    grpc::ByteBuffer in;
    int step = 0;
  };

  int port_ = 0;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  std::unique_ptr<grpc::Server> server_;
};

struct Figures {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

// Keeps `inflight` unary calls of `path` going for `seconds` and measures them.
Figures load(int port, const std::string& path, const std::string& body, int inflight, double seconds) {
  static const int connections = std::getenv("BENCH_CONNECTIONS") ? std::atoi(std::getenv("BENCH_CONNECTIONS")) : 4;
  const int threads = std::min(inflight, connections);
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<long> failures(threads, 0);
  std::vector<std::thread> workers;
  auto started = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      grpc::ChannelArguments args;
      args.SetInt("zorvan.bench.channel", t);  // one connection per thread
      auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
      grpc::GenericStub stub(channel);
      grpc::CompletionQueue cq;
      struct Slot {
        std::unique_ptr<grpc::ClientContext> context;
        std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
        grpc::ByteBuffer reply;
        grpc::Status status;
        Clock::time_point began;
      };
      int mine = inflight / threads + (t < inflight % threads ? 1 : 0);
      std::vector<Slot> slots(mine);
      auto issue = [&](Slot& s) {
        s.context = std::make_unique<grpc::ClientContext>();
        grpc::Slice slice(body.data(), body.size());
        grpc::ByteBuffer request(&slice, 1);
        s.began = Clock::now();
        s.reader = stub.PrepareUnaryCall(s.context.get(), path, request, &cq);
        s.reader->StartCall();
        s.reader->Finish(&s.reply, &s.status, &s);
      };
      for (auto& s : slots) issue(s);
      int outstanding = mine;
      void* tag;
      bool ok;
      while (outstanding > 0 && cq.Next(&tag, &ok)) {
        auto* s = static_cast<Slot*>(tag);
        if (!s->status.ok()) ++failures[t];
        latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s->began).count());
        if (stop) {
          --outstanding;
        } else {
          issue(*s);
        }
      }
      cq.Shutdown();
      while (cq.Next(&tag, &ok)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  Figures f;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    f.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) return f;
  f.calls_per_second = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  return f;
}

void report(const char* name, const Figures& f, const Figures& base) {
  std::printf("  %-34s %9.0f calls/s  p50 %7.0f us  p99 %7.0f us   x%.2f calls/s, x%.2f p99%s\n", name,
              f.calls_per_second, f.p50_us, f.p99_us, f.calls_per_second / base.calls_per_second, f.p99_us / base.p99_us,
              f.failures ? "  (failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  zorvan::devstack::Stack stack;
  auto channel = [](const std::string& url) {
    return grpc::CreateCustomChannel(url.substr(url.find("://") + 3), grpc::InsecureChannelCredentials(),
                                     zorvan::backend::channel_arguments());
  };
  zorvan::Backends backends{channel(stack.store_url()), channel(stack.lambda_url()), channel(stack.reconfig_url()),
                            channel(stack.agent_url())};
  auto server = zorvan::user_server::Server::start("127.0.0.1:0", backends, nullptr);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  EmptyServer ceiling;

  // A stored role, read by the public FindRole handler with one store call.
  zorvan::store::v1::Role role;
  role.set_name("bench");
  std::string role_id = stack.store().put(role);
  zorvan::user::v1::FindRoleRequest user_find;
  user_find.set_id(role_id);
  zorvan::store::v1::FindRoleRequest store_find;
  store_find.set_id(role_id);

  for (int inflight : {1, 64, 1024}) {
    std::printf("%d calls in flight, %.0f s each\n", inflight, seconds);
    load(ceiling.port(), "/bench/Noop", "", inflight, 0.5);  // warm-up
    Figures base = load(ceiling.port(), "/bench/Noop", "", inflight, seconds);
    report("ceiling: empty generic server", base, base);
    load((*server)->port(), "/zorvan.user.v1.User/Noop", "", inflight, 0.5);
    report("Noop through the server", load((*server)->port(), "/zorvan.user.v1.User/Noop", "", inflight, seconds), base);
    Figures direct = load(stack.ports().store, "/zorvan.store.v1.Store/FindRole", store_find.SerializeAsString(), inflight, seconds);
    report("store FindRole, direct", direct, direct);
    Figures noop = load((*server)->port(), "/zorvan.user.v1.User/Noop", "", inflight, seconds);
    Figures through = load((*server)->port(), "/zorvan.user.v1.User/FindRole", user_find.SerializeAsString(), inflight, seconds);
    report("FindRole through the server", through, direct);
    std::printf("  the handler's store round trip adds %.0f us at p50 (x%.2f of the direct call)\n",
                through.p50_us - noop.p50_us, (through.p50_us - noop.p50_us) / direct.p50_us);
  }
  return 0;
}
