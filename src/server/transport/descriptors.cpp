#include "server/transport/descriptors.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace zorvan::user_server::descriptors {

namespace {

constexpr std::string_view kTarget = "zorvan_user_server";

// A descriptor held back for the moment the others run out: closed, it lets
// the connections waiting be accepted and closed at once.
std::atomic<int> reserve{-1};
std::atomic<bool> guarded{false};
std::atomic<bool> out_of_descriptors{false};

long system_ceiling() {
  long ceiling = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(f, "%ld", &ceiling) != 1) ceiling = 0;
    std::fclose(f);
  }
  return ceiling;
}

int raw_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return static_cast<int>(::syscall(SYS_accept4, fd, address, length, flags));
}

// Accepts and closes what waits on `listener`, with the reserve lent for it;
// whether nothing is left waiting and the reserve is back.
bool shed(int listener) {
  int spare = reserve.exchange(-1);
  if (spare < 0) return false;
  ::close(spare);
  // At most a batch at a time, so that a flood cannot hold the thread here.
  constexpr int kMostAtOnce = 1024;
  int dropped = 0;
  int fd = -1;
  while (dropped < kMostAtOnce && (fd = raw_accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
    ::close(fd);
    ++dropped;
  }
  const bool drained = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  // Another thread may have taken the descriptor meanwhile.
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare >= 0) reserve.store(spare);
  if (dropped > 0 && !out_of_descriptors.exchange(true))
    log::warn(kTarget, "Out of file descriptors: new connections are closed until some are free");
  return drained && spare >= 0;
}

// Opens a connection to the listener and closes it: the listener wakes up
// and accepts everything that waits.
void knock(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  if (address.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (address.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
  } else {
    return;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A full backlog drops the knock; a second is all it is given.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno == EINPROGRESS) {
    pollfd connected{fd, POLLOUT, 0};
    (void)::poll(&connected, 1, 1000);
  }
  ::close(fd);
}

// gRPC's listener accepts again only when a connection arrives. When some
// were left waiting (no reserve to shed them with, or more than a batch), a
// helper thread takes the reserve back once a descriptor is free, and
// knocks, so that their clients are served or turned away then rather than
// when another connection comes.
std::mutex stranded_mutex;
std::condition_variable stranded_changed;
int stranded = -1;  // the listener with connections left waiting

void wake_later(int listener) {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      std::unique_lock lock(stranded_mutex);
      for (;;) {
        stranded_changed.wait(lock, [] { return stranded >= 0; });
        const int listener = std::exchange(stranded, -1);
        lock.unlock();
        // A tenth of a second at least between knocks: a knock that finds
        // descriptors out again only brings the listener back here.
        int spare = -1;
        do std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while ((spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0);
        int none = -1;
        if (!reserve.compare_exchange_strong(none, spare)) ::close(spare);
        knock(listener);
        lock.lock();
      }
    }).detach();
  });
  std::lock_guard lock(stranded_mutex);
  stranded = listener;
  stranded_changed.notify_one();
}

}  // namespace

long raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  rlim_t wanted = limit.rlim_max;
  if (const long ceiling = system_ceiling(); ceiling > 0 && (wanted == RLIM_INFINITY || wanted > rlim_t(ceiling)))
    wanted = rlim_t(ceiling);
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<long>(limit.rlim_cur);
}

void guard_listener() {
  if (guarded.exchange(true)) return;
  reserve.store(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Sorts the errors of accepting one connection into those gRPC's listener
// goes on after (would block, aborted) and the rest, which end it.
int guarded_accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  const int fd = raw_accept4(listener, address, length, flags);
  if (fd >= 0) {
    if (out_of_descriptors.load(std::memory_order_relaxed) && out_of_descriptors.exchange(false))
      log::info(kTarget, "File descriptors are free again: connections are accepted");
    return fd;
  }
  if (!guarded.load(std::memory_order_relaxed)) return fd;
  switch (errno) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      if (!shed(listener)) wake_later(listener);
      errno = EAGAIN;
      break;
    // Errors of the connection that was waiting, not of the listener.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
      errno = ECONNABORTED;
      break;
    default: break;
  }
  return -1;
}

}  // namespace zorvan::user_server::descriptors

// gRPC core accepts through the C library's accept4; this definition takes
// its place for the whole process (the program exports it, see the build).
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return zorvan::user_server::descriptors::guarded_accept4(fd, address, length, flags);
}
