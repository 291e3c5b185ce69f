#ifndef RCBC_SERVE_CONNECTION_STDERR_LOG_H_
#define RCBC_SERVE_CONNECTION_STDERR_LOG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "serve/observe/observer.h"

namespace rcbc::serve {

// StderrLog puts one session's standard error in the log as "stderr" lines,
// within bounds: a line longer than kMaxErrorLine is cut into pieces, and a
// session logs a few lines and a few KiB at most (kMaxErrorLines,
// kMaxErrorBytes). The rest is counted (Unlogged), so that a service that
// floods its standard error costs the log no more than one that does not.
class StderrLog {
 public:
  static constexpr std::size_t kMaxErrorLine = 1024;
  static constexpr int kMaxErrorLines = 8;
  static constexpr std::size_t kMaxErrorBytes = 4096;

  StderrLog(Observer& observer, std::uint64_t session, std::string peer)
      : observer_(observer), session_(session), peer_(std::move(peer)) {}

  // Add takes the next bytes the service wrote.
  void Add(std::string_view bytes);
  // End logs the line in progress, if any: the channel has ended.
  void End();
  // Unlogged is how many bytes were counted rather than logged.
  std::uint64_t Unlogged() const { return unlogged_; }

 private:
  void Emit(std::string_view line);

  Observer& observer_;
  const std::uint64_t session_;
  const std::string peer_;
  std::string line_;  // in progress
  int lines_ = 0;     // logged
  std::size_t bytesLogged_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_STDERR_LOG_H_
