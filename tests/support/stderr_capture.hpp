#pragma once

// Collects what the process writes to standard error while it lives, so that
// tests of an in-process server can read its log records.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zorvan::testing {

class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) { dup2(fileno(file_), STDERR_FILENO); }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    std::fflush(stderr);
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }
  // This server's records only (gRPC may write lines of its own).
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::string line;
    for (char c : text()) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("[") && line.find(" zorvan_user_server") != std::string::npos) out.push_back(line);
      line.clear();
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace zorvan::testing
