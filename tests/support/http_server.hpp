/*
 * Binds a listening socket to a kernel-chosen loopback port, and an acceptor thread then starts
 * one worker thread per connection. Each worker reads up to the blank line that ends the request
 * head and records the head under the mutex. It then either sends the scripted answer with
 * Connection: close, or reads until the peer or the destructor shuts the socket. The destructor
 * shuts the listener and every open connection before joining the threads, so silent workers end
 * too.
 */
#pragma once

// A plain HTTP/1.1 server on loopback for tests of outgoing HTTP requests:
// every connection's request head is recorded and answered as scripted, or
// held unanswered (a silent host) until the server stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvan::testing {

class HttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool silent = false;  // read the request, answer nothing
  };

  HttpServer() : HttpServer(Answer{200, "", false}) {}
  explicit HttpServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    // The port was left 0, so the kernel picked one; getsockname reads it back for port().
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      // Unblocks workers stuck in recv, silent ones above all, so the joins below return.
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request heads received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // accept fails once the destructor shuts the listener, which ends the loop.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A closed or failed connection still records whatever part of the head arrived.
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
      if (head[0] == '\x16') break;  // a TLS handshake: answered in plain HTTP all the same
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    if (answer_.silent) {
      // Holds the connection open until the client gives up or the destructor shuts it down.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(answer_.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(answer_.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += answer_.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    // The fd is removed before close, so the destructor never shuts down a descriptor number the
    // system may have reused.
    std::lock_guard lock(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace zorvan::testing
