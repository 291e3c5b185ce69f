#ifndef RCBC_CHALLENGE_IO_H_
#define RCBC_CHALLENGE_IO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rcbc {

// InputSource is where a session's bytes come from.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Read stores up to |capacity| (> 0) bytes and returns how many; 0 means the
  // input has ended and -1 that reading failed. It returns as soon as any
  // bytes are there rather than waiting to fill the buffer.
  virtual std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity) = 0;
};

// OutputSink is where a session's text goes. Write passes every byte on at
// once: a session never waits for input with output still held back.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(std::string_view text) = 0;
};

// ByteSink takes a byte string that arrives in pieces.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Append(std::span<const std::uint8_t> bytes) = 0;
};

// FdInput reads a file descriptor, retrying reads that a signal interrupts.
class FdInput : public InputSource {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity) override;

 private:
  int fd_;
};

// FdOutput writes a file descriptor unbuffered. Write errors are passed over;
// a reader that has gone away ends the process through SIGPIPE.
class FdOutput : public OutputSink {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
};

// IsSocket tells whether |fd| is a socket. The service asks before it
// confines itself: from then on it may not stat anything.
bool IsSocket(int fd);

// LingerOnSocket prepares the end of a process whose output fd |out| is a
// socket (see IsSocket; call it for sockets only). Closing a TCP socket that
// still holds unread input makes the kernel reset the connection, and a reset
// discards output not yet delivered: a player who sent ahead could lose the
// last lines, the verdict among them. So it shuts down the write side (the
// peer gets all output, then end of file) and reads and discards input from
// |in| until the peer closes, reading fails, or |limit| has passed.
void LingerOnSocket(int in, int out, std::chrono::milliseconds limit);

}  // namespace rcbc

#endif  // RCBC_CHALLENGE_IO_H_
