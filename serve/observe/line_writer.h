#ifndef RCBC_SERVE_OBSERVE_LINE_WRITER_H_
#define RCBC_SERVE_OBSERVE_LINE_WRITER_H_

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>

namespace rcbc::serve {

// LineWriter writes whole JSON lines to a descriptor from its own thread, so that
// the caller never waits for the reader of the log or for the disk.
//
// A thread rather than the event loop: epoll cannot watch a regular file (and
// a write to a stalled disk blocks whatever the flags), and making an
// inherited standard output non-blocking would change it for every process
// that shares it.
//
// Between the caller and the thread is a buffer of at most |capacity| bytes.
// When it is full, a new line is dropped whole and counted; once there is
// room again, a "log-lost" line saying how many were lost goes ahead of the
// next one. A line is written by itself, whole or not at all: a short write
// to a regular file (a full disk) is cut back off the file, and the line is
// counted as lost.
class LineWriter {
 public:
  // OpenFile opens |path| for appending and gives the descriptor, or
  // -errno: OpenForAppending, or, where a process may not open files
  // itself, a request to another.
  using OpenFile = std::function<int(const std::string& path)>;
  static int OpenForAppending(const std::string& path);

  // LineWriter writes to |fd| (closing it at the end if |owned|), and on
  // Reopen to |path| anew, if one is given, opened by |open|.
  LineWriter(int fd, bool owned, std::string path, std::size_t capacity,
             OpenFile open = OpenForAppending);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  // Waits up to kCloseWait for the buffer to be written; a reader that still
  // does not read is left behind with what remains.
  ~LineWriter();

  // Write queues |line| (ending in a line end), or drops and counts it. An
  // |expendable| line is queued only while the buffer is less than half
  // full, so that such lines can never crowd out the others.
  void Write(std::string line, bool expendable = false);
  // Reopen has the thread open the path again after the lines queued so
  // far (the logrotate convention), and write a "log-reopened" line there;
  // if it cannot, it goes on where it was, with a "log-reopen-failed" line.
  // Nothing happens without a path.
  void Reopen();
  // Dropped counts the lines lost so far, by a full buffer or a failed write.
  std::uint64_t Dropped() const;
  // WaitWritten waits up to |wait| until every queued line has been written
  // or lost; true if it has.
  bool WaitWritten(std::chrono::milliseconds wait);

  static constexpr std::chrono::seconds kCloseWait{5};

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive us
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_LINE_WRITER_H_
