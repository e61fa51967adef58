// Load benchmark, at 1, 64 and 1,024 calls in flight:
// - Noop through the server against a minimal completion-queue generic server
//   that answers an empty message (the Noop ceiling);
// - FindTeam with an API key through the server (four store calls: the key is
//   not an access token, then the key, the activity mark and the team) against
//   a minimal gateway that makes the same four store calls with fixed request
//   bytes, decodes nothing and answers the last reply (the FindTeam ceiling);
// - at 64 in flight, the four store calls made directly to the store stand-in;
// then five rounds of FindTeam at 1,024 in flight, for the server's memory.
// The server and both ceilings run as child processes, so that their CPU time,
// threads and memory are theirs alone; the store stand-in and the load run here.
//
//   zorvan-bench [seconds-per-run]
//   zorvan-bench --idle-streams [count]   (threads and memory of idle metrics streams)
//   zorvan-bench --flood [seconds] [connections]
//                                         (customers while strangers send large public bodies)
//
// The server program is zorvan-user-server next to this one, or $ZORVAN_USER_SERVER.
// `zorvan-bench --empty <port>` and `zorvan-bench --gateway <port> <store-port>`
// are the ceiling children.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "devstack/stack.hpp"
#include "zorvan/store/v1/activity.pb.h"
#include "zorvan/store/v1/api_key.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/metrics_stream.pb.h"
#include "zorvan/store/v1/team.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/device_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The seeded caller: an API key of an account that owns a team.
constexpr const char* kAccount = "bench-account";
constexpr const char* kKey = "bench-key";
constexpr const char* kTeam = "bench-team";

// One unary call with fixed request bytes.
struct Hop {
  std::string path;
  std::string body;
};

// The store calls of an API-key FindTeam, in the server's order.
std::vector<Hop> find_team_hops() {
  zorvan::store::v1::FindAccessTokenRequest token;
  token.set_token(kKey);
  zorvan::store::v1::FindApiKeysRequest keys;
  keys.mutable_filter()->set_private_key(kKey);
  zorvan::store::v1::TrackActiveAccountRequest track;
  track.set_account_id(kAccount);
  zorvan::store::v1::FindTeamRequest team;
  team.set_id(kTeam);
  return {{"/zorvan.store.v1.Store/FindAccessToken", token.SerializeAsString()},
          {"/zorvan.store.v1.Store/FindApiKeys", keys.SerializeAsString()},
          {"/zorvan.store.v1.Store/TrackActiveAccount", track.SerializeAsString()},
          {"/zorvan.store.v1.Store/FindTeam", team.SerializeAsString()}};
}

grpc::ByteBuffer bytes(const std::string& body) {
  grpc::Slice slice(body.data(), body.size());
  return grpc::ByteBuffer(&slice, 1);
}

// A ceiling: a minimal generic server, one completion queue and polling thread
// per core. Once it has read a call's request, it makes the `hops` in sequence
// on the call's queue through `upstream` and answers the last reply's bytes and
// status; with no hops it answers an empty message.
class GenericServer {
 public:
  GenericServer(const std::string& address, std::vector<Hop> hops, std::shared_ptr<grpc::Channel> upstream)
      : hops_(std::move(hops)), stub_(std::move(upstream)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterAsyncGenericService(&service_);
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) queues_.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    for (auto& q : queues_) {
      for (int i = 0; i < 64; ++i) new Call(*this, q.get());
      threads_.emplace_back([q = q.get()] {
        void* tag;
        bool ok;
        while (q->Next(&tag, &ok)) static_cast<Call*>(tag)->proceed(ok);
      });
    }
  }
  ~GenericServer() {
    server_->Shutdown(std::chrono::system_clock::now());
    for (auto& q : queues_) q->Shutdown();
    for (auto& t : threads_) t.join();
  }
  void wait() { server_->Wait(); }

 private:
  struct Call {
    Call(GenericServer& s, grpc::ServerCompletionQueue* q) : server(s), queue(q) {
      server.service_.RequestCall(&context, &stream, queue, queue, this);
    }
    void proceed(bool ok) {
      switch (step) {
        case Step::requested:
          if (!ok) {
            delete this;
            return;
          }
          new Call(server, queue);
          step = Step::reading;
          stream.Read(&in, this);
          return;
        case Step::reading:
          if (ok) {  // drain until the client half-closes
            stream.Read(&in, this);
            return;
          }
          step = Step::calling;
          [[fallthrough]];
        case Step::calling:
          if (hop < server.hops_.size()) {
            const Hop& next = server.hops_[hop++];
            upstream = std::make_unique<grpc::ClientContext>();
            reader = server.stub_.PrepareUnaryCall(upstream.get(), next.path, bytes(next.body), queue);
            reader->StartCall();
            reader->Finish(&reply, &status, this);
            return;
          }
          step = Step::answered;
          if (!status.ok()) {
            stream.Finish(status, this);
          } else {
            stream.WriteAndFinish(server.hops_.empty() ? bytes({}) : reply, grpc::WriteOptions(), grpc::Status::OK, this);
          }
          return;
        case Step::answered:
          delete this;
      }
    }
    GenericServer& server;
    grpc::ServerCompletionQueue* queue;
    grpc::GenericServerContext context;
    grpc::GenericServerAsyncReaderWriter stream{&context};
    grpc::ByteBuffer in;
    enum class Step { requested, reading, calling, answered } step = Step::requested;
    std::size_t hop = 0;
    std::unique_ptr<grpc::ClientContext> upstream;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
  };

  std::vector<Hop> hops_;
  grpc::GenericStub stub_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  std::unique_ptr<grpc::Server> server_;
};

struct Figures {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long calls = 0;
  long failures = 0;
  // Of the measured child process, when there is one.
  double cpu_us_per_call = 0;
  long peak_threads = 0;
  long rss_kb = 0;
};

// Keeps `inflight` unary calls of `path` going for `seconds` and measures them.
Figures load(int port, const std::string& path, const std::string& body, int inflight, double seconds,
             const std::string& authorization = {}) {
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
        if (!authorization.empty()) s.context->AddMetadata("authorization", authorization);
        s.began = Clock::now();
        s.reader = stub.PrepareUnaryCall(s.context.get(), path, bytes(body), &cq);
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
  f.calls = static_cast<long>(all.size());
  f.calls_per_second = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[all.size() * 99 / 100];
  return f;
}

void report(const char* name, const Figures& f, const Figures& base) {
  std::printf("  %-32s %7.0f calls/s  p50 %6.0f us  p99 %6.0f us  x%.2f calls/s, x%.2f p99", name, f.calls_per_second,
              f.p50_us, f.p99_us, f.calls_per_second / base.calls_per_second, f.p99_us / base.p99_us);
  if (f.rss_kb)
    std::printf("  cpu %4.0f us/call, %3ld threads, rss %5.1f MB", f.cpu_us_per_call, f.peak_threads, f.rss_kb / 1024.0);
  std::printf("%s\n", f.failures ? "  (failures!)" : "");
}

// ---------------------------------------------------------------------------
// Child processes

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  // After the parenthesised name come the fields from the 3rd (state) on;
  // utime and stime are the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number on a line of /proc/<pid>/status ("Threads", "VmRSS" in kB).
long status_field(pid_t pid, const std::string& name) {
  std::istringstream lines(proc_file(pid, "status"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A program serving on 127.0.0.1:`port`, run with `args` and this environment
// plus `env` ("NAME=value"), its output going to /tmp/zorvan-bench-<name>.log.
// Ended (SIGTERM, then waited for) on destruction.
class Child {
 public:
  Child(std::string name, int port, std::vector<std::string> args, const std::vector<std::string>& env)
      : name_(std::move(name)), port_(port), log_("/tmp/zorvan-bench-" + name_ + ".log") {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& set) { return set.starts_with(key); }))
        environment.push_back(entry);
    }
    auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> out;
      for (auto& s : strings) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits (up to 30 s) until a call of `path` succeeds.
  bool answers(const std::string& path, const std::string& body = {}, const std::string& authorization = {}) {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (load(port_, path, body, 1, 0, authorization).failures == 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) break;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "%s: no success of %s; its output is in %s\n", name_.c_str(), path.c_str(), log_.c_str());
    return false;
  }

  // load() against this process, with its CPU time per call, peak threads
  // (sampled every 10 ms) and resident memory after the run.
  Figures measure(const std::string& path, const std::string& body, int inflight, double seconds,
                  const std::string& authorization = {}) {
    std::atomic<bool> done{false};
    long peak = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, status_field(pid_, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    double cpu = cpu_seconds(pid_);
    Figures f = load(port_, path, body, inflight, seconds, authorization);
    cpu = cpu_seconds(pid_) - cpu;
    done = true;
    sampler.join();
    f.cpu_us_per_call = f.calls ? cpu * 1e6 / static_cast<double>(f.calls) : 0;
    f.peak_threads = peak;
    f.rss_kb = status_field(pid_, "VmRSS");
    return f;
  }

 private:
  std::string name_;
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

// A ceiling child, serving until it is killed: with a store port the FindTeam
// gateway, else the empty server.
int ceiling(int port, int store_port) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // even if the benchmark dies
  std::vector<Hop> hops;
  std::shared_ptr<grpc::Channel> store;
  if (store_port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);  // as the server's backend channel
    store = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(store_port), grpc::InsecureChannelCredentials(), args);
    hops = find_team_hops();
  }
  GenericServer server("127.0.0.1:" + std::to_string(port), std::move(hops), std::move(store));
  server.wait();
  return 0;
}

// The threads of a process by name, "name xN, ...".
std::string thread_names(pid_t pid) {
  std::map<std::string, int> count;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++count[name];
  }
  std::string out;
  for (const auto& [name, n] : count) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

// Idle metrics streams: the server's threads and resident memory before and
// after `count` StreamDeviceMetrics calls that the store stand-in keeps open
// without sending anything, each admitted with an API key and a device read.
int idle_streams(int count) {
  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  zorvan::store::v1::ApiKey key;
  key.set_private_key(kKey);
  key.set_created_by_account_id(kAccount);
  stack.store().put(key);
  zorvan::store::v1::Device device;
  device.set_id("bench-device");
  device.set_owner_account_id(kAccount);
  device.set_created_by_account_id(kAccount);
  stack.store().put(device);
  zorvan::devstack::StreamScript idle;
  idle.end = std::nullopt;  // open until cancelled, sending nothing
  const std::string store_path = "/zorvan.store.v1.Store/StreamDeviceMetrics";
  stack.script_stream(store_path, idle);

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const char* program = std::getenv("ZORVAN_USER_SERVER");
  const int port = free_port();
  Child server("server", port, {program ? program : (self.parent_path() / "zorvan-user-server").string()},
               {"STORE_URL=" + stack.store_url(), "LAMBDA_URL=" + stack.lambda_url(),
                "RECONFIG_URL=" + stack.reconfig_url(), "AGENT_URL=" + stack.agent_url(),
                "PORT=" + std::to_string(port)});
  if (!server.answers("/zorvan.user.v1.User/Noop")) return 1;

  zorvan::user::v1::StreamDeviceMetricsRequest request;
  request.set_device_id("bench-device");
  request.set_frequency(1);
  const std::string body = request.SerializeAsString();
  constexpr int kChannels = 8;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kChannels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("zorvan.bench.channel", i);  // a connection each
    channels.push_back(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  };
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (auto& c : channels) stubs.push_back(std::make_unique<grpc::GenericStub>(c));
  std::vector<std::unique_ptr<Open>> open;
  // Opens `n` more streams and waits until the server has answered each with
  // its response headers, which it sends once the store stream is under way.
  auto open_more = [&](int n) {
    const std::size_t first = open.size();
    for (int i = 0; i < n; ++i) {
      auto& o = open.emplace_back(std::make_unique<Open>());
      o->context.AddMetadata("authorization", std::string("Bearer ") + kKey);
      o->context.set_initial_metadata_corked(true);
      o->call = stubs[open.size() % stubs.size()]->PrepareCall(&o->context, "/zorvan.user.v1.User/StreamDeviceMetrics",
                                                              &queue);
      o->call->StartCall(reinterpret_cast<void*>(1));
      grpc::Slice slice(body);
      o->call->WriteLast(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), reinterpret_cast<void*>(1));
      o->call->ReadInitialMetadata(reinterpret_cast<void*>(2));
    }
    std::size_t headers = 0;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(120);
    while (headers < open.size() - first) {
      void* tag;
      bool ok;
      if (queue.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
      if (tag == reinterpret_cast<void*>(2)) {
        if (!ok) return false;
        ++headers;
      }
    }
    return true;
  };

  if (!open_more(100)) {
    std::fprintf(stderr, "the first streams did not open\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long threads_before = status_field(server.pid(), "Threads");
  const std::string names_before = thread_names(server.pid());
  const long rss_before = status_field(server.pid(), "VmRSS");
  const bool opened = open_more(count);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long threads_after = status_field(server.pid(), "Threads");
  const long rss_after = status_field(server.pid(), "VmRSS");
  std::printf("idle metrics streams: %d more open%s\n", count, opened ? "" : " (not all opened!)");
  std::printf("  server threads: %ld with 100 open, %ld with %d open\n", threads_before, threads_after, count + 100);
  std::printf("    with 100:  %s\n    with %d: %s\n", names_before.c_str(), count + 100, thread_names(server.pid()).c_str());
  std::printf("  server rss: %.1f MB with 100 open, %.1f MB with %d open (%.1f KB a stream)\n", rss_before / 1024.0,
              rss_after / 1024.0, count + 100, static_cast<double>(rss_after - rss_before) / count);
  for (auto& o : open) o->context.TryCancel();
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
  return opened ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The flood

// A message of `total` bytes holding one unknown bytes field (field 15).
std::string padded(std::size_t total) {
  std::string out = "\x7a";  // field 15, length-delimited
  for (std::size_t n = total - 5, i = 0; i < 4; ++i, n >>= 7) out += static_cast<char>((n & 0x7f) | (i < 3 ? 0x80 : 0));
  return out + std::string(total - 5, 'x');
}

// One caller making one call at a time, `gap` apart, until stopped; the
// latency of each call and the statuses of those that failed.
class Paced {
 public:
  Paced(int port, int connection, std::string path, std::string body, std::string authorization,
        std::chrono::milliseconds gap)
      : thread_([=, this] { run(port, connection, path, body, authorization, gap); }) {}
  ~Paced() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Latencies (us) recorded from now on replace the earlier ones.
  void restart() {
    std::lock_guard lock(mutex_);
    latencies_.clear();
    failures_.clear();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return latencies_.size();
  }
  double p99_us() {
    std::lock_guard lock(mutex_);
    if (latencies_.empty()) return 0;
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() * 99 / 100];
  }
  std::map<std::string, int> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void run(int port, int connection, const std::string& path, const std::string& body,
           const std::string& authorization, std::chrono::milliseconds gap) {
    grpc::ChannelArguments args;
    args.SetInt("zorvan.bench.channel", connection);
    grpc::GenericStub stub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    grpc::CompletionQueue queue;
    while (!stop_) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      if (!authorization.empty()) context.AddMetadata("authorization", authorization);
      grpc::ByteBuffer reply;
      grpc::Status status;
      const auto began = Clock::now();
      auto call = stub.PrepareUnaryCall(&context, path, bytes(body), &queue);
      call->StartCall();
      call->Finish(&reply, &status, nullptr);
      void* tag;
      bool ok;
      queue.Next(&tag, &ok);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      {
        std::lock_guard lock(mutex_);
        latencies_.push_back(us);
        if (!status.ok()) ++failures_[std::to_string(status.error_code()) + " " + status.error_message()];
      }
      std::this_thread::sleep_for(gap);
    }
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> latencies_;
  std::map<std::string, int> failures_;
  std::thread thread_;
};

// `connections` connections without credentials, each keeping `inflight`
// calls going, alternately Noop and CreateAccount with bodies of 4 to 5 MiB,
// for `seconds`; the statuses of their calls.
std::map<std::string, long> flood(int port, int connections, int inflight, double seconds) {
  const std::vector<std::string> paths = {"/zorvan.user.v1.User/Noop", "/zorvan.user.v1.User/CreateAccount"};
  std::vector<grpc::ByteBuffer> bodies;
  for (std::size_t size : {4u << 20, (4u << 20) + (1u << 19), 5u << 20}) bodies.push_back(bytes(padded(size)));
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, long> outcomes;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt("zorvan.bench.channel", 1000 + c);
      args.SetMaxSendMessageSize(-1);
      grpc::GenericStub stub(
          grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      grpc::CompletionQueue queue;
      struct Slot {
        std::unique_ptr<grpc::ClientContext> context;
        std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
        grpc::ByteBuffer reply;
        grpc::Status status;
      };
      std::vector<Slot> slots(inflight);
      std::minstd_rand random(c);
      std::map<std::string, long> mine;
      auto issue = [&](Slot& s) {
        s.context = std::make_unique<grpc::ClientContext>();
        s.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        s.reader = stub.PrepareUnaryCall(s.context.get(), paths[random() % paths.size()],
                                         bodies[random() % bodies.size()], &queue);
        s.reader->StartCall();
        s.reader->Finish(&s.reply, &s.status, &s);
      };
      for (auto& s : slots) issue(s);
      int outstanding = inflight;
      void* tag;
      bool ok;
      while (outstanding > 0 && queue.Next(&tag, &ok)) {
        auto* s = static_cast<Slot*>(tag);
        std::string message = s->status.error_message().substr(0, 60);
        ++mine[std::to_string(s->status.error_code()) + (message.empty() ? "" : " " + message)];
        if (stop) --outstanding;
        else issue(*s);
      }
      queue.Shutdown();
      while (queue.Next(&tag, &ok)) {
      }
      std::lock_guard lock(mutex);
      for (const auto& [k, n] : mine) outcomes[k] += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return outcomes;
}

// The customer's API key and its team, as the store holds them.
void seed_customer(zorvan::devstack::Stack& stack) {
  zorvan::store::v1::ApiKey key;
  key.set_private_key(kKey);
  key.set_created_by_account_id(kAccount);
  stack.store().put(key);
  zorvan::store::v1::Team team;
  team.set_id(kTeam);
  team.set_name("bench");
  team.set_owner_account_id(kAccount);
  team.add_member_account_ids(kAccount);
  team.set_created_by_account_id(kAccount);
  stack.store().put(team);
}

// Customers (FindTeam with an API key) and one well-behaved stranger (Noop
// with an empty body), each calling every 50 ms, first on an idle server, then
// while `connections` connections without credentials send large public bodies, then
// once more after the flood; the server's memory throughout.
int flood_mode(double seconds, int connections) {
  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  seed_customer(stack);

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const char* program = std::getenv("ZORVAN_USER_SERVER");
  const int port = free_port();
  Child server("server", port, {program ? program : (self.parent_path() / "zorvan-user-server").string()},
               {"STORE_URL=" + stack.store_url(), "LAMBDA_URL=" + stack.lambda_url(),
                "RECONFIG_URL=" + stack.reconfig_url(), "AGENT_URL=" + stack.agent_url(),
                "PORT=" + std::to_string(port)});
  const std::string noop = "/zorvan.user.v1.User/Noop";
  const std::string find_team = "/zorvan.user.v1.User/FindTeam";
  const std::string bearer = std::string("Bearer ") + kKey;
  zorvan::user::v1::FindTeamRequest find;
  find.set_id(kTeam);
  if (!server.answers(noop) || !server.answers(find_team, find.SerializeAsString(), bearer)) return 1;

  constexpr int kCustomers = 4;
  std::vector<std::unique_ptr<Paced>> customers;
  for (int i = 0; i < kCustomers; ++i)
    customers.push_back(std::make_unique<Paced>(port, i, find_team, find.SerializeAsString(), bearer,
                                                std::chrono::milliseconds(50)));
  Paced stranger(port, kCustomers, noop, "", "", std::chrono::milliseconds(50));
  auto customer_calls = [&] {
    std::size_t n = 0;
    for (auto& c : customers) n += c->calls();
    return n;
  };
  auto customer_p99 = [&] {
    double worst = 0;
    for (auto& c : customers) worst = std::max(worst, c->p99_us());
    return worst;
  };
  auto customer_failures = [&] {
    std::map<std::string, int> all;
    for (auto& c : customers)
      for (const auto& [k, n] : c->failures()) all[k] += n;
    return all;
  };
  auto print_failures = [](const char* who, const std::map<std::string, int>& failures) {
    for (const auto& [k, n] : failures) std::printf("    %s failed x%d: %s\n", who, n, k.c_str());
  };

  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle_p99 = customer_p99();
  const std::size_t idle_calls = customer_calls();
  const long idle_rss = status_field(server.pid(), "VmRSS");
  std::printf("idle, 5 s: %zu customer calls, p99 %.0f us (worst of %d customers); server rss %.1f MB\n", idle_calls,
              idle_p99, kCustomers, idle_rss / 1024.0);
  print_failures("customer", customer_failures());
  print_failures("stranger", stranger.failures());

  for (auto& c : customers) c->restart();
  stranger.restart();
  std::atomic<bool> done{false};
  long peak_rss = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_rss = std::max(peak_rss, status_field(server.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const double server_cpu = cpu_seconds(server.pid());
  const double own_cpu = cpu_seconds(getpid());
  const auto flood_began = Clock::now();
  auto outcomes = flood(port, connections, 1, seconds);
  const double flood_wall = std::chrono::duration<double>(Clock::now() - flood_began).count();
  done = true;
  sampler.join();
  const double flood_p99 = customer_p99();
  std::printf("flood, %g s, %d connections, a call each, of 4-5 MiB bodies to Noop and CreateAccount:\n", seconds,
              connections);
  for (const auto& [k, n] : outcomes) std::printf("    flood calls x%ld: %s\n", n, k.c_str());
  std::printf("  customers: %zu calls, %d failed, p99 %.0f us: x%.2f of idle (target <= 3)\n", customer_calls(),
              [&] {
                int n = 0;
                for (const auto& [k, c] : customer_failures()) n += c;
                return n;
              }(),
              flood_p99, flood_p99 / idle_p99);
  print_failures("customer", customer_failures());
  std::printf("  stranger: %zu calls\n", stranger.calls());
  print_failures("stranger", stranger.failures());
  std::printf("  server peak rss %.1f MB (target <= 200); cpu: server %.1f cores, this process (clients, stand-ins) %.1f\n",
              peak_rss / 1024.0, (cpu_seconds(server.pid()) - server_cpu) / flood_wall,
              (cpu_seconds(getpid()) - own_cpu) / flood_wall);

  for (auto& c : customers) c->restart();
  stranger.restart();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after_rss = status_field(server.pid(), "VmRSS");
  std::printf("10 s after the flood: %zu customer calls, p99 %.0f us; server rss %.1f MB: x%.2f of idle (target "
              "within 20%%)\n",
              customer_calls(), customer_p99(), after_rss / 1024.0, static_cast<double>(after_rss) / idle_rss);
  print_failures("customer", customer_failures());
  print_failures("stranger", stranger.failures());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--flood")
    return flood_mode(argc > 2 ? std::stod(argv[2]) : 20.0, argc > 3 ? std::atoi(argv[3]) : 64);
  if (argc >= 2 && std::string(argv[1]) == "--idle-streams") return idle_streams(argc > 2 ? std::atoi(argv[2]) : 10000);
  if (argc == 3 && std::string(argv[1]) == "--empty") return ceiling(std::atoi(argv[2]), 0);
  if (argc == 4 && std::string(argv[1]) == "--gateway") return ceiling(std::atoi(argv[2]), std::atoi(argv[3]));
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;

  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  seed_customer(stack);

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const char* program = std::getenv("ZORVAN_USER_SERVER");
  int port = free_port();
  Child server("server", port, {program ? program : (self.parent_path() / "zorvan-user-server").string()},
               {"STORE_URL=" + stack.store_url(), "LAMBDA_URL=" + stack.lambda_url(),
                "RECONFIG_URL=" + stack.reconfig_url(), "AGENT_URL=" + stack.agent_url(),
                "PORT=" + std::to_string(port)});
  port = free_port();
  Child gateway("gateway", port, {self.string(), "--gateway", std::to_string(port), std::to_string(stack.ports().store)},
                {});
  port = free_port();
  Child empty("empty", port, {self.string(), "--empty", std::to_string(port)}, {});

  const std::string noop = "/zorvan.user.v1.User/Noop";
  const std::string find_team = "/zorvan.user.v1.User/FindTeam";
  const std::string bearer = std::string("Bearer ") + kKey;
  zorvan::user::v1::FindTeamRequest find;
  find.set_id(kTeam);
  const std::string find_body = find.SerializeAsString();
  if (!server.answers(noop) || !server.answers(find_team, find_body, bearer) || !gateway.answers(find_team) ||
      !empty.answers(noop))
    return 1;

  for (int inflight : {1, 64, 1024}) {
    std::printf("%d calls in flight, %g s each\n", inflight, seconds);
    load(empty.port(), noop, "", inflight, 0.5);  // warm-up
    Figures nothing = empty.measure(noop, "", inflight, seconds);
    report("ceiling: empty generic server", nothing, nothing);
    load(server.port(), noop, "", inflight, 0.5);
    report("Noop through the server", server.measure(noop, "", inflight, seconds), nothing);

    load(gateway.port(), find_team, find_body, inflight, 0.5, bearer);
    Figures base = gateway.measure(find_team, find_body, inflight, seconds, bearer);
    report("ceiling: gateway, 4 store calls", base, base);
    load(server.port(), find_team, find_body, inflight, 0.5, bearer);
    Figures through = server.measure(find_team, find_body, inflight, seconds, bearer);
    report("FindTeam through the server", through, base);

    if (inflight == 64) {
      std::string terms;
      double sum = 0;
      for (const Hop& hop : find_team_hops()) {
        Figures direct = load(stack.ports().store, hop.path, hop.body, inflight, seconds);
        bool expected = hop.path.ends_with("/FindAccessToken");  // NOT_FOUND: the key is no access token
        char term[128];
        std::snprintf(term, sizeof term, "%s%s %.0f%s", terms.empty() ? "" : " + ",
                      hop.path.substr(hop.path.rfind('/') + 1).c_str(), direct.p50_us,
                      direct.failures && !expected ? " (failures!)" : "");
        terms += term;
        sum += direct.p50_us;
      }
      std::printf("  the four store calls made directly, p50: %s = %.0f us\n", terms.c_str(), sum);
      std::printf("  FindTeam through the server, p50 %.0f us: x%.2f of that sum (target <= 1.3)\n", through.p50_us,
                  through.p50_us / sum);
    }
  }

  std::printf("five rounds of FindTeam through the server at 1024 in flight, %g s each\n", seconds);
  std::vector<long> rss;
  for (int round = 1; round <= 5; ++round) {
    Figures f = server.measure(find_team, find_body, 1024, seconds, bearer);
    rss.push_back(f.rss_kb);
    std::printf("  round %d: %7.0f calls/s, rss %.1f MB%s\n", round, f.calls_per_second, f.rss_kb / 1024.0,
                f.failures ? "  (failures!)" : "");
  }
  std::printf("  rss after round 5: x%.3f of that after round 1 (target within 10%%)\n",
              static_cast<double>(rss.back()) / static_cast<double>(rss.front()));
  return 0;
}
