// Load benchmark, at 1, 64 and 1,024 calls in flight:
// - Noop through the server against a minimal completion-queue generic server
//   that answers an empty message (the Noop ceiling);
// - FindTeam with an access token (a JWT) through the server (three store
//   calls: the token, the activity mark and the team) against a minimal
//   gateway that makes the same three store calls with fixed request bytes,
//   decodes nothing and answers the last reply (the FindTeam ceiling);
// - at 64 in flight, the three store calls made directly to the bench's store;
// then five rounds of FindTeam at 1,024 in flight, for the server's memory.
// The load comes from h2load (Debian's nghttp2-client), sending the gRPC
// request bytes written here, so that it is not the bottleneck. The store is
// a child process too, answering the store calls of a FindTeam with the store
// stand-in's answers, canned, and relaying other calls to the stand-in, so
// that the store is not the bottleneck either. Each ceiling and the server
// are measured alternately, BENCH_ROUNDS times each (2), and the best run of
// each is compared (BENCH_INFLIGHT=n: at n in flight only). The server and
// both ceilings run as child processes, so that their CPU time, threads and
// memory are theirs alone. On six cores or more, the measured process,
// h2load and the store each get their own cores (BENCH_PIN=0: not pinned); a
// run whose load generator kept its cores busy is marked, as its figure may
// be the load's. Besides calls a second, each line gives the measured
// process's CPU time a call against its ceiling's, which a busy machine
// blurs less.
//
//   zorvan-bench [seconds-per-run]
//   zorvan-bench --idle-streams [count]   (threads and memory of idle metrics streams)
//   zorvan-bench --large-requests          (time and peak memory of the largest lists
//                                            one signed-in call can send; BENCH_ONLY=text:
//                                            the cases whose names hold it)
//   zorvan-bench --flood [seconds] [connections] [bodies|reflection]
//       (customers while strangers send large public bodies from `connections`
//        connections, then while 512 reflection streams send 4 MiB requests
//        and never read the answers; one of the two when named)
//
// The server program is zorvan-user-server next to this one, or $ZORVAN_USER_SERVER.
// `zorvan-bench --empty <port>` and `zorvan-bench --gateway <port> <store-port>`
// are the ceiling children, `zorvan-bench --store <port> <stand-in-port>` the
// store child.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "devstack/stack.hpp"
#include "zorvan/store/v1/activity.pb.h"
#include "zorvan/store/v1/api_key.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/metrics_stream.pb.h"
#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/store/v1/team.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"
#include "zorvan/user/v1/chassis_ops.pb.h"
#include "zorvan/user/v1/device_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"
#include "zorvan/user/v1/file_group_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"
#include "zorvan/user/v1/lambda_ops.pb.h"
#include "zorvan/user/v1/service_instance_ops.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The seeded caller: an account that owns a team, with an API key (idle
// streams) and an access token, a JWT signed with the server's JWT_SECRET.
constexpr const char* kAccount = "bench-account";
constexpr const char* kKey = "bench-key";
constexpr const char* kTeam = "bench-team";
constexpr const char* kJwtSecret = "bench-secret";

std::string base64url(std::string_view in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

// The customer's access token: an HS256 JWT for kAccount, valid until 2100.
std::string access_token() {
  const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64url(std::string(R"({"user":")") + kAccount + R"(","exp":4102444800})");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kJwtSecret, static_cast<int>(std::strlen(kJwtSecret)),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// One unary call with fixed request bytes.
struct Hop {
  std::string path;
  std::string body;
};

// The store calls of a FindTeam with the access token, in the server's order.
std::vector<Hop> find_team_hops() {
  zorvan::store::v1::FindAccessTokenRequest token;
  token.set_token(access_token());
  zorvan::store::v1::TrackActiveAccountRequest track;
  track.set_account_id(kAccount);
  zorvan::store::v1::FindTeamRequest team;
  team.set_id(kTeam);
  return {{"/zorvan.store.v1.Store/FindAccessToken", token.SerializeAsString()},
          {"/zorvan.store.v1.Store/TrackActiveAccount", track.SerializeAsString()},
          {"/zorvan.store.v1.Store/FindTeam", team.SerializeAsString()}};
}

grpc::ByteBuffer bytes(const std::string& body) {
  grpc::Slice slice(body.data(), body.size());
  return grpc::ByteBuffer(&slice, 1);
}

// One unary call through `stub` on `queue`, waited for: its status, and its
// answer in `reply`.
grpc::Status unary_call(grpc::GenericStub& stub, grpc::CompletionQueue& queue, const std::string& path,
                        const std::string& body, const std::string& authorization, std::chrono::seconds deadline,
                        grpc::ByteBuffer& reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, path, bytes(body), &queue);
  call->StartCall();
  call->Finish(&reply, &status, nullptr);
  void* tag;
  bool ok;
  queue.Next(&tag, &ok);
  return status;
}

// A minimal generic server, one completion queue and polling thread per core
// (or `queues`).
// Once it has read a call's request, it answers one of `canned` (by path) as
// is; else, with `hops`, it makes them in sequence on the call's queue through
// `upstream` and answers the last reply's bytes and status; else, with
// `upstream`, it relays the call there; else it answers an empty message.
// The ceilings: the empty server, and the gateway with the hops of a FindTeam.
// The bench's store: the store's answers to those hops canned, other calls
// relayed to the store stand-in, so that the store is not what limits the
// server and the gateway.
class GenericServer {
 public:
  GenericServer(const std::string& address, std::vector<Hop> hops, std::shared_ptr<grpc::Channel> upstream,
                std::map<std::string, grpc::ByteBuffer> canned = {}, unsigned queues = 0)
      : hops_(std::move(hops)), relay_(upstream != nullptr), canned_(std::move(canned)), stub_(std::move(upstream)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterAsyncGenericService(&service_);
    const unsigned n = queues ? queues : std::max(1u, std::thread::hardware_concurrency());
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
    void call(const std::string& path, const grpc::ByteBuffer& body) {
      upstream = std::make_unique<grpc::ClientContext>();
      reader = server.stub_.PrepareUnaryCall(upstream.get(), path, body, queue);
      reader->StartCall();
      reader->Finish(&reply, &status, this);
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
            request = in;
            stream.Read(&in, this);
            return;
          }
          if (auto canned = server.canned_.find(context.method()); canned != server.canned_.end()) {
            step = Step::answered;
            stream.WriteAndFinish(canned->second, grpc::WriteOptions(), grpc::Status::OK, this);
            return;
          }
          if (server.hops_.empty() && server.relay_) {
            step = Step::relayed;
            call(context.method(), request);
            return;
          }
          step = Step::calling;
          [[fallthrough]];
        case Step::calling:
          if (hop < server.hops_.size()) {
            const Hop& next = server.hops_[hop++];
            call(next.path, bytes(next.body));
            return;
          }
          [[fallthrough]];
        case Step::relayed:
          step = Step::answered;
          if (!status.ok()) {
            stream.Finish(status, this);
          } else {
            stream.WriteAndFinish(server.relay_ ? reply : bytes({}), grpc::WriteOptions(), grpc::Status::OK, this);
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
    grpc::ByteBuffer request;
    enum class Step { requested, reading, calling, relayed, answered } step = Step::requested;
    std::size_t hop = 0;
    std::unique_ptr<grpc::ClientContext> upstream;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer reply;
    grpc::Status status;
  };

  std::vector<Hop> hops_;
  bool relay_;
  std::map<std::string, grpc::ByteBuffer> canned_;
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
  // Cores the load generator kept busy, when it is h2load, and the store.
  double load_cores = 0;
  double store_cores = 0;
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

// Cores the load generator may use; a run that kept nearly all of them busy
// may have been held back by the load, not by the measured process.
int load_core_limit = 0;

void report(const char* name, const Figures& f, const Figures& base) {
  std::printf("  %-32s %7.0f calls/s  p50 %6.0f us  p99 %6.0f us  x%.2f calls/s, x%.2f p99", name, f.calls_per_second,
              f.p50_us, f.p99_us, f.calls_per_second / base.calls_per_second, f.p99_us / base.p99_us);
  if (f.rss_kb)
    std::printf("  cpu %4.0f us/call x%.2f, %3ld threads, rss %5.1f MB", f.cpu_us_per_call,
                f.cpu_us_per_call / base.cpu_us_per_call, f.peak_threads, f.rss_kb / 1024.0);
  if (f.load_cores > 0)
    std::printf("  load %.1f cores%s", f.load_cores,
                f.load_cores > 0.9 * load_core_limit ? " (the load may be the bottleneck!)" : "");
  if (f.store_cores > 0) std::printf(", store %.1f cores", f.store_cores);
  std::printf("%s\n", f.failures ? "  (failures!)" : "");
}

// ---------------------------------------------------------------------------
// Where the processes run

// Cores, as taskset lists ("0,1,2"): the measured process (the server or a
// ceiling), the load generator, and the store child with this process (the
// store stand-in and the flood's clients). Empty lists: anywhere.
struct Placement {
  std::string measured;
  std::string load;
  std::string backends;
  int load_cores = 0;  // how many the load generator may use
};

// Splits this process's cores: three eighths for the measured process, a
// quarter for the load generator, the rest for the store child and this
// process, which is pinned there now, before it starts any thread. Fewer than
// six cores, or BENCH_PIN=0: nothing is pinned, and the load generator runs a
// quarter of the cores' worth of threads.
Placement place() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  Placement p;
  const std::size_t n = cpus.size();
  p.load_cores = static_cast<int>(std::max<std::size_t>(1, n / 4));
  const char* pin = std::getenv("BENCH_PIN");
  if (n < 6 || (pin != nullptr && std::string(pin) == "0") || access("/usr/bin/taskset", X_OK) != 0) return p;
  const std::size_t measured = n * 3 / 8;
  const std::size_t load = n / 4;
  auto list = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
    return out;
  };
  p.measured = list(0, measured);
  p.load = list(measured, measured + load);
  p.backends = list(measured + load, n);
  CPU_ZERO(&set);
  for (std::size_t i = measured + load; i < n; ++i) CPU_SET(cpus[i], &set);
  sched_setaffinity(0, sizeof set, &set);
  return p;
}

// `args` run on `cpus` (a taskset list; empty: anywhere).
std::vector<std::string> pinned(const std::string& cpus, std::vector<std::string> args) {
  if (cpus.empty()) return args;
  args.insert(args.begin(), {"/usr/bin/taskset", "-c", cpus});
  return args;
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

// The children running, so that a bench stopped by a signal stops them too
// (a server left running would disturb the next measurement).
std::array<std::atomic<pid_t>, 16> running_children{};

void forget_child(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// SIGINT, SIGTERM, SIGHUP: the children get SIGTERM, then the bench ends as
// the signal would have ended it.
void stop_children(int signal) {
  for (auto& slot : running_children) {
    if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Starts `args` (argv[0] a path) with this environment plus `env`
// ("NAME=value"), its output going to `output`; its pid, or -1.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& output) {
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
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (auto& slot : running_children) {
    pid_t none = 0;
    if (pid > 0 && slot.compare_exchange_strong(none, pid)) break;
  }
  return pid;
}

// The h2load program: $H2LOAD, else the one on the PATH.
std::string h2load_program() {
  if (const char* set = std::getenv("H2LOAD")) return set;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/h2load").c_str(), X_OK) == 0) return dir + "/h2load";
  return {};
}

// Unary calls as h2load sends them: one request message, an answer of one
// message of `reply_bytes`. A gRPC call that fails is still HTTP 200 to
// h2load, but answers no message: the calls answered are counted by the
// bytes of answers received.
struct Calls {
  std::string path;
  std::string body;
  std::string authorization;
  std::size_t reply_bytes = 0;
};

// The number after `key` on the first line of `text` that starts with `line`.
double field_after(const std::string& text, const std::string& line, const std::string& key) {
  std::size_t at = text.find("\n" + line);
  if (at == std::string::npos) return 0;
  const std::size_t end = text.find('\n', at + 1);
  const std::string row = text.substr(at + 1, end - at - 1);
  at = row.find(key);
  if (at == std::string::npos) return 0;
  return std::atof(row.c_str() + at + key.size());
}

// The number just before " `word`" on the first line of `text` that starts with `line`.
double field_before(const std::string& text, const std::string& line, const std::string& word) {
  std::size_t at = text.find("\n" + line);
  if (at == std::string::npos) return 0;
  const std::size_t end = text.find('\n', at + 1);
  const std::string row = text.substr(at + 1, end - at - 1);
  at = row.find(" " + word);
  if (at == std::string::npos) return 0;
  std::size_t from = row.find_last_of(" (", at - 1);
  return std::atof(row.c_str() + (from == std::string::npos ? 0 : from + 1));
}

constexpr int kWarmUpSeconds = 1;

// h2load keeping `inflight` `calls` going against 127.0.0.1:`port` for a
// second of warm-up then `seconds`, on the load cores; `warm` is called once
// the warm-up is over. Figures of the measured seconds.
Figures h2load(const Placement& where, int port, const Calls& calls, int inflight, double seconds,
               const std::function<void()>& warm = {}) {
  const std::string base = "/tmp/zorvan-bench-h2load";
  {
    std::ofstream data(base + ".data", std::ios::binary | std::ios::trunc);
    const std::uint32_t n = static_cast<std::uint32_t>(calls.body.size());
    const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    data.write(prefix, 5);
    data << calls.body;
  }
  const int clients = std::min(inflight, 16);
  const int streams = (inflight + clients - 1) / clients;
  const int threads = std::min(clients, where.load_cores);
  std::vector<std::string> args = {h2load_program(), "-D", std::to_string(std::max(1, static_cast<int>(seconds))),
                                   "--warm-up-time=" + std::to_string(kWarmUpSeconds), "-c", std::to_string(clients), "-m",
                                   std::to_string(streams), "-t", std::to_string(threads), "-d", base + ".data",
                                   "-H", "content-type: application/grpc", "-H", "te: trailers",
                                   "--log-file=" + base + ".log"};
  if (!calls.authorization.empty()) args.insert(args.end(), {"-H", "authorization: " + calls.authorization});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + calls.path);
  std::filesystem::remove(base + ".log");  // h2load appends to it
  const auto began = Clock::now();
  const pid_t pid = spawn(pinned(where.load, args), {}, base + ".out");
  Figures f;
  if (pid <= 0) return f;
  if (warm) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    warm();
  }
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  forget_child(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  std::ifstream out_file(base + ".out");
  std::ostringstream out;
  out << "\n" << out_file.rdbuf();
  const std::string text = out.str();
  f.calls_per_second = field_after(text, "finished in", "s, ");
  const long done = static_cast<long>(field_before(text, "requests:", "done"));
  const double data = field_before(text, "traffic:", "data");
  const long answered =
      calls.reply_bytes ? static_cast<long>(data / static_cast<double>(calls.reply_bytes + 5) + 0.5) : done;
  f.calls = answered;
  f.failures = std::max(0L, done - answered) + static_cast<long>(field_before(text, "requests:", "failed,")) +
               static_cast<long>(field_before(text, "requests:", "errored,"));
  if (done == 0) f.failures = std::max(1L, f.failures);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.load_cores = cpu / wall;
  // Latencies of the calls that started after the warm-up.
  std::ifstream log(base + ".log");
  std::vector<std::pair<double, double>> rows;  // start, duration (us)
  double first = 0;
  for (std::string line; std::getline(log, line);) {
    double start = 0, duration = 0;
    int code = 0;
    if (std::sscanf(line.c_str(), "%lf %d %lf", &start, &code, &duration) != 3) continue;
    rows.emplace_back(start, duration);
    first = first == 0 ? start : std::min(first, start);
  }
  std::vector<double> latencies;
  for (auto [start, duration] : rows)
    if (start >= first + kWarmUpSeconds * 1e6) latencies.push_back(duration);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.p50_us = latencies[latencies.size() / 2];
    f.p99_us = latencies[latencies.size() * 99 / 100];
  }
  if (WIFEXITED(status) == 0 || WEXITSTATUS(status) != 0 || f.calls_per_second == 0)
    std::fprintf(stderr, "h2load did not run as expected; its output is in %s.out\n", base.c_str());
  return f;
}

// A program serving on 127.0.0.1:`port`, run with `args` and this environment
// plus `env` ("NAME=value"), its output going to /tmp/zorvan-bench-<name>.log.
// Ended (SIGTERM, then waited for) on destruction.
class Child {
 public:
  Child(std::string name, int port, std::vector<std::string> args, const std::vector<std::string>& env)
      : name_(std::move(name)), port_(port), log_("/tmp/zorvan-bench-" + name_ + ".log") {
    pid_ = spawn(std::move(args), env, log_);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    forget_child(pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits (up to 30 s) until a call of `path` succeeds; the length of its
  // answer's message.
  std::optional<std::size_t> answers(const std::string& path, const std::string& body = {},
                                     const std::string& authorization = {}) {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (auto length = one_call(path, body, authorization)) return length;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) break;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "%s: no success of %s; its output is in %s\n", name_.c_str(), path.c_str(), log_.c_str());
    return std::nullopt;
  }

  // h2load against this process, with its CPU time per call, peak threads
  // (sampled every 10 ms) and resident memory after the run.
  // With a `store`, the cores it kept busy meanwhile.
  Figures drive(const Placement& where, const Calls& calls, int inflight, double seconds, pid_t store = 0) {
    std::atomic<bool> done{false};
    long peak = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, status_field(pid_, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    double cpu = 0;
    double store_cpu = 0;
    Clock::time_point warm;
    Figures f = h2load(where, port_, calls, inflight, seconds, [&] {
      cpu = cpu_seconds(pid_);
      if (store) store_cpu = cpu_seconds(store);
      warm = Clock::now();
    });
    cpu = cpu_seconds(pid_) - cpu;
    const double window = std::chrono::duration<double>(Clock::now() - warm).count();
    if (store) f.store_cores = (cpu_seconds(store) - store_cpu) / window;
    done = true;
    sampler.join();
    const double measured_calls = f.calls_per_second * window;
    f.cpu_us_per_call = measured_calls > 0 ? cpu * 1e6 / measured_calls : 0;
    f.peak_threads = peak;
    f.rss_kb = status_field(pid_, "VmRSS");
    return f;
  }

 private:
  // One call; the length of its answer's message when it succeeds.
  std::optional<std::size_t> one_call(const std::string& path, const std::string& body,
                                      const std::string& authorization) {
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ByteBuffer reply;
    const grpc::Status status = unary_call(stub, queue, path, body, authorization, std::chrono::seconds(5), reply);
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
    if (!status.ok()) return std::nullopt;
    return reply.Length();
  }

  std::string name_;
  int port_;
  std::string log_;
  pid_t pid_ = -1;
};

std::shared_ptr<grpc::Channel> channel_to_store(int store_port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);  // as the server's backend channel
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(store_port), grpc::InsecureChannelCredentials(),
                                   args);
}

// A ceiling child, serving until it is killed: with a store port the FindTeam
// gateway, else the empty server.
int ceiling(int port, int store_port) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // even if the benchmark dies
  std::vector<Hop> hops;
  std::shared_ptr<grpc::Channel> store;
  if (store_port) {
    store = channel_to_store(store_port);
    hops = find_team_hops();
  }
  GenericServer server("127.0.0.1:" + std::to_string(port), std::move(hops), std::move(store));
  server.wait();
  return 0;
}

// The bench's store child, serving until it is killed: the stand-in's answers
// to the hops of a FindTeam, asked once, then canned; other calls relayed.
int canned_store(int port, int stand_in_port) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto stand_in = channel_to_store(stand_in_port);
  grpc::GenericStub stub(stand_in);
  std::map<std::string, grpc::ByteBuffer> canned;
  for (const Hop& hop : find_team_hops()) {
    grpc::CompletionQueue queue;
    grpc::ByteBuffer reply;
    const grpc::Status status = unary_call(stub, queue, hop.path, hop.body, "", std::chrono::seconds(10), reply);
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", hop.path.c_str(), status.error_message().c_str());
      return 1;
    }
    canned[hop.path] = reply;
  }
  // One queue: the calls come on one connection each from the server and the
  // gateway, and one polling thread serves them faster than several.
  GenericServer server("127.0.0.1:" + std::to_string(port), {}, std::move(stand_in), std::move(canned), 1);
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

// The server program: zorvan-user-server next to this one, or $ZORVAN_USER_SERVER.
std::string server_program() {
  const char* program = std::getenv("ZORVAN_USER_SERVER");
  if (program != nullptr) return program;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zorvan-user-server").string();
}

// The server's environment: `stack`'s stand-ins as its backends, `port` its own.
std::vector<std::string> server_env(const zorvan::devstack::Stack& stack, int port) {
  return {"STORE_URL=" + stack.store_url(), "LAMBDA_URL=" + stack.lambda_url(), "RECONFIG_URL=" + stack.reconfig_url(),
          "AGENT_URL=" + stack.agent_url(), "PORT=" + std::to_string(port)};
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

  const int port = free_port();
  Child server("server", port, {server_program()}, server_env(stack, port));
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

// A channel of its own (its own connection) to the server on `port`; `tag`
// keeps gRPC from sharing the connection with another channel.
std::shared_ptr<grpc::Channel> own_channel(int port, int tag, bool unlimited_send = false) {
  grpc::ChannelArguments args;
  args.SetInt("zorvan.bench.channel", tag);
  if (unlimited_send) args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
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
    grpc::GenericStub stub(own_channel(port, connection));
    grpc::CompletionQueue queue;
    while (!stop_) {
      grpc::ByteBuffer reply;
      const auto began = Clock::now();
      const grpc::Status status = unary_call(stub, queue, path, body, authorization, std::chrono::seconds(30), reply);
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
      grpc::GenericStub stub(own_channel(port, 1000 + c, true));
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

// `connections` connections without credentials, each opening `streams`
// reflection streams that send one request of 4 MiB (asking for the list of
// services) and never read the answers, held open for `seconds`, then cancelled.
void reflection_flood(int port, int connections, int streams, double seconds) {
  // host (field 1) of nearly 4 MiB, list_services (field 7) empty.
  const std::size_t host = (4u << 20) - 64;
  std::string request = "\x0a";
  for (std::size_t n = host; n != 0; n >>= 7) request += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
  request += std::string(host, 'x') + std::string("\x3a\x00", 2);
  const grpc::ByteBuffer message = bytes(request);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      grpc::GenericStub stub(own_channel(port, 2000 + c, true));
      grpc::CompletionQueue queue;
      struct Open {
        grpc::ClientContext context;
        std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
      };
      std::vector<std::unique_ptr<Open>> open;
      for (int i = 0; i < streams; ++i) {
        auto& o = open.emplace_back(std::make_unique<Open>());
        o->context.set_initial_metadata_corked(true);
        o->call = stub.PrepareCall(&o->context, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", &queue);
        o->call->StartCall(nullptr);
        o->call->Write(message, nullptr);
      }
      void* tag;
      bool ok;
      while (!stop) queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
      for (auto& o : open) o->context.TryCancel();
      queue.Shutdown();
      while (queue.Next(&tag, &ok)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
}

// The customer's API key, access token and team, as the store holds them.
void seed_customer(zorvan::devstack::Stack& stack) {
  zorvan::store::v1::ApiKey key;
  key.set_private_key(kKey);
  key.set_created_by_account_id(kAccount);
  stack.store().put(key);
  stack.store().add_access_token(access_token());
  zorvan::store::v1::Team team;
  team.set_id(kTeam);
  team.set_name("bench");
  team.set_owner_account_id(kAccount);
  team.add_member_account_ids(kAccount);
  team.set_created_by_account_id(kAccount);
  stack.store().put(team);
}

// Customers (FindTeam with an access token) and one well-behaved stranger
// (Noop with an empty body), each calling every 50 ms, first on an idle
// server, then while `connections` connections without credentials send large
// public bodies for `seconds`, then while 512 reflection streams (32
// connections of 16) send 4 MiB requests and never read the answers for
// `seconds`; after each, 10 s more. `only`: "bodies" or "reflection", one of
// the two. The server's memory throughout.
int flood_mode(double seconds, int connections, const std::string& only) {
  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  seed_customer(stack);

  const int port = free_port();
  std::vector<std::string> env = server_env(stack, port);
  env.push_back(std::string("JWT_SECRET=") + kJwtSecret);
  Child server("server", port, {server_program()}, env);
  const std::string noop = "/zorvan.user.v1.User/Noop";
  const std::string find_team = "/zorvan.user.v1.User/FindTeam";
  const std::string bearer = "Bearer " + access_token();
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
  auto restart = [&] {
    for (auto& c : customers) c->restart();
    stranger.restart();
  };

  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle_p99 = customer_p99();
  const std::size_t idle_calls = customer_calls();
  const long idle_rss = status_field(server.pid(), "VmRSS");
  std::printf("idle, 5 s: %zu customer calls, p99 %.0f us (worst of %d customers); server rss %.1f MB\n", idle_calls,
              idle_p99, kCustomers, idle_rss / 1024.0);
  print_failures("customer", customer_failures());
  print_failures("stranger", stranger.failures());

  // Runs `attack`, then waits 10 s, with the customers' and the server's figures.
  auto phase = [&](const std::function<void()>& attack) {
    restart();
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
    const auto began = Clock::now();
    attack();
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    done = true;
    sampler.join();
    const double p99 = customer_p99();
    int failed = 0;
    for (const auto& [k, c] : customer_failures()) failed += c;
    std::printf("  customers: %zu calls, %d failed (target 0), p99 %.0f us: x%.2f of idle (target <= 3)\n",
                customer_calls(), failed, p99, p99 / idle_p99);
    print_failures("customer", customer_failures());
    std::printf("  stranger: %zu calls\n", stranger.calls());
    print_failures("stranger", stranger.failures());
    std::printf("  server peak rss %.1f MB (target <= 256); cpu: server %.1f cores, this process (clients, "
                "stand-ins) %.1f\n",
                peak_rss / 1024.0, (cpu_seconds(server.pid()) - server_cpu) / wall,
                (cpu_seconds(getpid()) - own_cpu) / wall);

    restart();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after_rss = status_field(server.pid(), "VmRSS");
    std::printf("  10 s after: %zu customer calls, p99 %.0f us; server rss %.1f MB: x%.2f of idle (target <= 1.5)\n",
                customer_calls(), customer_p99(), after_rss / 1024.0, static_cast<double>(after_rss) / idle_rss);
    print_failures("customer", customer_failures());
    print_failures("stranger", stranger.failures());
  };

  if (only.empty() || only == "bodies") {
    std::printf("flood, %g s, %d connections, a call each, of 4-5 MiB bodies to Noop and CreateAccount:\n", seconds,
                connections);
    phase([&] {
      auto outcomes = flood(port, connections, 1, seconds);
      for (const auto& [k, n] : outcomes) std::printf("    flood calls x%ld: %s\n", n, k.c_str());
    });
  }
  if (only.empty() || only == "reflection") {
    std::printf("reflection flood, %g s, 32 connections of 16 streams, each sending a 4 MiB request and reading "
                "nothing:\n",
                seconds);
    phase([&] { reflection_flood(port, 32, 16, seconds); });
  }
  return 0;
}

// The server against the two ceilings (see the top of this file).
int throughput(double seconds) {
  const Placement where = place();
  if (h2load_program().empty()) {
    std::fprintf(stderr, "h2load not found: install nghttp2-client (scripts/install-deps.sh does)\n");
    return 1;
  }
  const char* rounds_set = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_set ? std::max(1, std::atoi(rounds_set)) : 2;
  load_core_limit = where.load_cores;

  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  seed_customer(stack);

  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const int store_port = free_port();
  Child store("store", store_port,
              pinned(where.backends, {self.string(), "--store", std::to_string(store_port),
                                      std::to_string(stack.ports().store)}),
              {});
  if (!store.answers("/zorvan.store.v1.Store/Noop")) return 1;
  int port = free_port();
  Child server("server", port,
               pinned(where.measured, {server_program()}),
               {"STORE_URL=http://127.0.0.1:" + std::to_string(store_port), "LAMBDA_URL=" + stack.lambda_url(),
                "RECONFIG_URL=" + stack.reconfig_url(), "AGENT_URL=" + stack.agent_url(),
                "PORT=" + std::to_string(port), std::string("JWT_SECRET=") + kJwtSecret});
  port = free_port();
  Child gateway("gateway", port,
                pinned(where.measured, {self.string(), "--gateway", std::to_string(port), std::to_string(store_port)}),
                {});
  port = free_port();
  Child empty("empty", port, pinned(where.measured, {self.string(), "--empty", std::to_string(port)}), {});

  const std::string noop = "/zorvan.user.v1.User/Noop";
  const std::string find_team = "/zorvan.user.v1.User/FindTeam";
  const std::string bearer = "Bearer " + access_token();
  zorvan::user::v1::FindTeamRequest find;
  find.set_id(kTeam);
  const std::string find_body = find.SerializeAsString();
  const auto server_noop = server.answers(noop);
  const auto server_find = server.answers(find_team, find_body, bearer);
  const auto gateway_find = gateway.answers(find_team, find_body, bearer);
  const auto empty_noop = empty.answers(noop);
  if (!server_noop || !server_find || !gateway_find || !empty_noop) return 1;
  const Calls noop_calls{noop, "", "", *server_noop};
  const Calls empty_calls{noop, "", "", *empty_noop};
  const Calls find_calls{find_team, find_body, bearer, *server_find};
  const Calls gateway_calls{find_team, find_body, bearer, *gateway_find};

  if (where.measured.empty()) {
    std::printf("not pinned; h2load with %d threads\n", where.load_cores);
  } else {
    std::printf("cores: server and ceilings %s, h2load %s, store %s\n", where.measured.c_str(),
                where.load.c_str(), where.backends.c_str());
  }
  // The best of `rounds` runs of each, alternately, so that a busy moment of
  // the machine does not fall on one of the two only.
  auto compare = [&](Child& ceiling, const Calls& ceiling_calls, const Calls& calls, int inflight) {
    std::pair<Figures, Figures> best;
    long failures[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
      Figures c = ceiling.drive(where, ceiling_calls, inflight, seconds, store.pid());
      Figures s = server.drive(where, calls, inflight, seconds, store.pid());
      failures[0] += c.failures;
      failures[1] += s.failures;
      if (c.calls_per_second > best.first.calls_per_second) best.first = c;
      if (s.calls_per_second > best.second.calls_per_second) best.second = s;
    }
    best.first.failures = failures[0];
    best.second.failures = failures[1];
    return best;
  };

  std::vector<int> levels = {1, 64, 1024};
  if (const char* only = std::getenv("BENCH_INFLIGHT")) levels = {std::max(1, std::atoi(only))};
  std::string summary;
  for (int inflight : levels) {
    std::printf("%d calls in flight, %g s each, the best of %d\n", inflight, seconds, rounds);
    auto [nothing, noop_through] = compare(empty, empty_calls, noop_calls, inflight);
    report("ceiling: empty generic server", nothing, nothing);
    report("Noop through the server", noop_through, nothing);
    auto [base, through] = compare(gateway, gateway_calls, find_calls, inflight);
    report("ceiling: gateway, 3 store calls", base, base);
    report("FindTeam through the server", through, base);
    if (inflight == 1024) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "at 1024 in flight, of their ceilings: Noop x%.2f calls/s (cpu x%.2f a call), FindTeam x%.2f "
                    "calls/s (cpu x%.2f a call); target >= 0.95 calls/s\n",
                    noop_through.calls_per_second / nothing.calls_per_second,
                    noop_through.cpu_us_per_call / nothing.cpu_us_per_call,
                    through.calls_per_second / base.calls_per_second, through.cpu_us_per_call / base.cpu_us_per_call);
      summary = line;
    }

    if (inflight == 64) {
      std::string terms;
      double sum = 0;
      for (const Hop& hop : find_team_hops()) {
        Figures direct = load(store_port, hop.path, hop.body, inflight, seconds);
        char term[128];
        std::snprintf(term, sizeof term, "%s%s %.0f%s", terms.empty() ? "" : " + ",
                      hop.path.substr(hop.path.rfind('/') + 1).c_str(), direct.p50_us,
                      direct.failures ? " (failures!)" : "");
        terms += term;
        sum += direct.p50_us;
      }
      std::printf("  the three store calls made directly to the bench's store, p50: %s = %.0f us\n", terms.c_str(), sum);
      std::printf("  FindTeam through the server, p50 %.0f us: x%.2f of that sum (target <= 1.3)\n", through.p50_us,
                  through.p50_us / sum);
    }
  }

  std::printf("five rounds of FindTeam through the server at 1024 in flight, %g s each\n", seconds);
  std::vector<long> rss;
  for (int round = 1; round <= 5; ++round) {
    Figures f = server.drive(where, find_calls, 1024, seconds);
    rss.push_back(f.rss_kb);
    std::printf("  round %d: %7.0f calls/s, rss %.1f MB%s\n", round, f.calls_per_second, f.rss_kb / 1024.0,
                f.failures ? "  (failures!)" : "");
  }
  std::printf("  rss after round 5: x%.3f of that after round 1 (target within 10%%)\n",
              static_cast<double>(rss.back()) / static_cast<double>(rss.front()));
  std::printf("%s", summary.c_str());
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Large requests

// The largest lists one signed-in call can send (a request of almost 4 MiB):
// each call's time, status and the peak memory of a server started for it
// over its idle figure, the peak read from VmHWM after /proc/<pid>/clear_refs
// reset it.
int large_requests() {
  zorvan::devstack::Stack stack;
  stack.set_recording(false);
  seed_customer(stack);
  zorvan::store::v1::Device device;
  device.set_id("bench-device");
  device.set_owner_account_id(kAccount);
  device.set_created_by_account_id(kAccount);
  device.add_mac_addrs("02:00:00:00:00:01");
  stack.store().put(device);
  // A Systems Management plan with room for every device an import creates.
  zorvan::store::v1::Plan plan;
  plan.set_id("bench-plan");
  plan.set_service_id("c0fmuk2btmiltagla5d0");
  plan.set_metadata_json(R"({"maxDevices": 1000000})");
  stack.store().put(plan);
  zorvan::store::v1::ServiceInstance instance;
  instance.set_id("bench-instance");
  instance.set_service_id("c0fmuk2btmiltagla5d0");
  instance.set_plan_id("bench-plan");
  instance.set_owner_account_id(kAccount);
  instance.set_created_by_account_id(kAccount);
  stack.store().put(instance);

  constexpr std::size_t kLimit = 4 * 1024 * 1024 - 64;
  // A device whose addresses fill the request: 6 or 8 bytes each.
  auto crowded = [&](int bytes) {
    zorvan::user::v1::Device d;
    d.set_id("bench-device");
    d.set_name("crowded");
    std::size_t size = d.ByteSizeLong();
    for (std::uint32_t i = 0;; ++i) {
      char text[24];
      if (bytes == 6) std::snprintf(text, sizeof text, "02:00:%02x:%02x:%02x:%02x", i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255);
      else std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x:%02x:%02x", i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255);
      size += std::strlen(text) + 3;  // the entry's key (field 17: two bytes) and length
      if (size > kLimit - 16) break;
      d.add_mac_addrs(text);
    }
    return d;
  };
  struct Case {
    std::string name;
    std::string rpc;
    std::string body;
  };
  std::vector<Case> cases;
  for (int bytes : {6, 8}) {
    const zorvan::user::v1::Device d = crowded(bytes);
    const std::string what = std::to_string(d.mac_addrs_size()) + " " + std::to_string(bytes) + "-byte addresses";
    zorvan::user::v1::ValidateDeviceRequest validate;
    *validate.mutable_device() = d;
    cases.push_back({"ValidateDevice, " + what, "ValidateDevice", validate.SerializeAsString()});
    zorvan::user::v1::CreateDeviceRequest create;
    *create.mutable_device() = d;
    create.mutable_device()->clear_id();
    cases.push_back({"CreateDevice, " + what, "CreateDevice", create.SerializeAsString()});
    zorvan::user::v1::UpdateDeviceRequest update;
    *update.mutable_device() = d;
    cases.push_back({"UpdateDevice, " + what, "UpdateDevice", update.SerializeAsString()});
  }
  {
    zorvan::user::v1::ValidateFileGroupRequest group;
    group.mutable_file_group()->set_name("crowded");
    for (std::size_t size = 64; size + 22 < kLimit; size += 22)  // 20 characters, their key and length
      group.mutable_file_group()->add_file_info_ids("c0qv8t3nr2ep6k94ms1h");
    cases.push_back({"ValidateFileGroup, " + std::to_string(group.file_group().file_info_ids_size()) + " file ids",
                     "ValidateFileGroup", group.SerializeAsString()});
    group.mutable_file_group()->mutable_file_info_ids()->DeleteSubrange(1000, group.file_group().file_info_ids_size() - 1000);
    cases.push_back({"ValidateFileGroup, 1,000 unknown file ids", "ValidateFileGroup", group.SerializeAsString()});
  }

  {
    // Each list of references one Validate request can name, alone, filled up
    // to the request's limit with distinct 20-byte ids.
    auto fill = [&](const google::protobuf::Message& request, google::protobuf::RepeatedPtrField<std::string>* list) {
      char id[24];
      const auto add_one = [&] {
        std::snprintf(id, sizeof id, "%020d", list->size());
        list->Add(id);
      };
      add_one();
      const std::size_t one = request.ByteSizeLong();
      add_one();
      // What one more id costs: the id, its length and its tag. The lengths
      // of the enclosing records grow by a few bytes at most.
      const std::size_t per = request.ByteSizeLong() - one;
      for (std::size_t size = one + per; size + per < kLimit - 64; size += per) add_one();
      return std::to_string(list->size()) + " ";
    };
    auto add = [&](const std::string& rpc, const std::string& what, const google::protobuf::Message& request) {
      cases.push_back({rpc + ", " + what, rpc, request.SerializeAsString()});
    };
    for (bool devices : {false, true}) {
      zorvan::user::v1::ValidateChassisRequest chassis;
      chassis.mutable_chassis()->set_name("crowded");
      auto* list = devices ? chassis.mutable_chassis()->mutable_device_ids()
                           : chassis.mutable_chassis()->mutable_child_chassis_ids();
      add("ValidateChassis", fill(chassis, list) + (devices ? "device ids" : "child chassis ids"), chassis);
    }
    zorvan::user::v1::ValidateDeviceRequest device;
    device.mutable_device()->set_name("crowded");
    add("ValidateDevice", fill(device, device.mutable_device()->mutable_compatible_plan_ids()) + "plan ids", device);
    zorvan::user::v1::ValidateFacilityRequest facility;
    facility.mutable_facility()->set_name("crowded");
    add("ValidateFacility", fill(facility, facility.mutable_facility()->mutable_child_facility_ids()) + "child ids",
        facility);
    for (bool tags : {false, true}) {
      zorvan::user::v1::ValidateLambdaRequest lambda;
      lambda.mutable_lambda()->set_name("crowded");
      auto* run_at = lambda.mutable_lambda()->mutable_run_at();
      auto* list = tags ? run_at->mutable_tagged_devices()->mutable_tag_ids()
                        : run_at->mutable_devices()->mutable_device_ids();
      add("ValidateLambda", fill(lambda, list) + (tags ? "run-at tag ids" : "run-at device ids"), lambda);
    }
    zorvan::user::v1::ValidateServiceInstanceRequest instance;
    instance.mutable_service_instance()->set_plan_id("bench-plan");
    instance.mutable_service_instance()->set_service_id("c0fmuk2btmiltagla5d0");
    add("ValidateServiceInstance",
        fill(instance, instance.mutable_service_instance()->mutable_device_ids()) + "device ids", instance);
    zorvan::user::v1::ValidateTeamRequest team;
    team.mutable_team()->set_name("crowded");
    team.mutable_team()->set_owner_account_id(kAccount);
    add("ValidateTeam", fill(team, team.mutable_team()->mutable_member_account_ids()) + "member ids", team);
  }

  auto import_of = [](int count, int macs, bool dry) {
    zorvan::user::v1::ImportRequest import;
    import.set_dry_run(dry);
    for (int i = 0; i < count; ++i) {
      auto* d = import.add_devices();
      d->set_id("imported-" + std::to_string(i));
      d->set_name("n");
      for (int m = 0; m < macs; ++m) {
        char text[24];
        std::snprintf(text, sizeof text, "04:%02x:%02x:%02x:%02x:%02x", m, i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255);
        d->add_mac_addrs(text);
      }
    }
    return import.SerializeAsString();
  };
  // As many devices as an import may hold, with 2 addresses, with as many as
  // a device may list, and with none; then as many as a request can carry.
  for (int macs : {2, 16, 0})
    cases.push_back({"Import (dry run), 10,000 devices of " + std::to_string(macs) + " addresses", "Import",
                     import_of(10000, macs, true)});
  {
    int count = static_cast<int>(kLimit / (import_of(1000, 0, true).size() / 1000.0));
    std::string body = import_of(count, 0, true);
    while (body.size() > kLimit) body = import_of(count -= count / 50, 0, true);
    cases.push_back({"Import (dry run), " + std::to_string(count) + " devices", "Import", std::move(body)});
  }
  std::printf("large requests, each sent to a server of its own:\n");
  int failed = 0;
  const char* only = std::getenv("BENCH_ONLY");  // the cases whose names hold this text
  for (const Case& c : cases) {
    if (only != nullptr && c.name.find(only) == std::string::npos) continue;
    const int port = free_port();
    Child server("server", port, {server_program()}, server_env(stack, port));
    if (!server.answers("/zorvan.user.v1.User/Noop")) return 1;
    grpc::GenericStub stub(own_channel(port, 0, true));
    grpc::CompletionQueue queue;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = status_field(server.pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    grpc::ByteBuffer reply;
    const auto began = Clock::now();
    const grpc::Status status = unary_call(stub, queue, "/zorvan.user.v1.User/" + c.rpc, c.body,
                                           std::string("Bearer ") + kKey, std::chrono::seconds(300), reply);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const long peak = status_field(server.pid(), "VmHWM");
    std::printf("  %-52s %5.2f MB %7.2f s  idle %5.1f MB, peak %+6.1f MB  %s%s\n", c.name.c_str(),
                c.body.size() / 1048576.0, seconds, idle / 1024.0, (peak - idle) / 1024.0,
                status.ok() ? "OK" : std::to_string(status.error_code()).c_str(),
                status.ok() ? "" : (" " + status.error_message().substr(0, 50)).c_str());
    std::fflush(stdout);
    if (status.error_code() == grpc::StatusCode::UNKNOWN) ++failed;
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
  }
  return failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  // As the server does: the ceilings and the store pay no deadlock checks
  // of the system's Abseil either.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // A reader that goes away (`| head`) must not end the bench before it has
  // stopped its children; a signal that ends it stops them first.
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, stop_children);
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "--flood")
    return flood_mode(argc > 2 ? std::stod(argv[2]) : 20.0, argc > 3 ? std::atoi(argv[3]) : 64,
                      argc > 4 ? argv[4] : "");
  if (mode == "--idle-streams") return idle_streams(argc > 2 ? std::atoi(argv[2]) : 10000);
  if (mode == "--large-requests") return large_requests();
  if (argc == 3 && mode == "--empty") return ceiling(std::atoi(argv[2]), 0);
  if (argc == 4 && mode == "--gateway") return ceiling(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && mode == "--store") return canned_store(std::atoi(argv[2]), std::atoi(argv[3]));
  return throughput(argc > 1 ? std::stod(argv[1]) : 5.0);
}
