#include "server/transport/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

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

// Accepts and closes what waits on `listener`, with the reserve lent for it.
void shed(int listener) {
  int spare = reserve.exchange(-1);
  if (spare < 0) return;
  ::close(spare);
  // At most a batch at a time, so that a flood cannot hold the thread here;
  // the next connection to arrive brings the listener back.
  constexpr int kMostAtOnce = 1024;
  int dropped = 0;
  for (int fd; dropped < kMostAtOnce && (fd = raw_accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++dropped)
    ::close(fd);
  // Another thread may have taken the descriptor meanwhile; then the next
  // shortage finds no reserve and leaves the connections waiting instead.
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare >= 0) reserve.store(spare);
  if (dropped > 0 && !out_of_descriptors.exchange(true))
    log::warn(kTarget, "Out of file descriptors: new connections are closed until some are free");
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
      shed(listener);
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
