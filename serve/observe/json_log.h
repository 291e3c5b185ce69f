#ifndef RCBC_SERVE_OBSERVE_JSON_LOG_H_
#define RCBC_SERVE_OBSERVE_JSON_LOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rcbc::serve {

// JsonLine builds one JSON object, field by field, in the order given. It
// always starts with "event" and "time" (UTC, ISO 8601, milliseconds).
class JsonLine {
 public:
  explicit JsonLine(std::string_view event);
  JsonLine& Add(std::string_view key, std::string_view value);
  JsonLine& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  JsonLine& Add(std::string_view key, std::int64_t value);
  JsonLine& Add(std::string_view key, std::uint64_t value);
  JsonLine& Add(std::string_view key, int value) { return Add(key, std::int64_t{value}); }
  JsonLine& Add(std::string_view key, bool value);
  JsonLine& AddSeconds(std::string_view key, double seconds);  // three decimals
  // Text gives the object followed by a line end.
  std::string Text() const { return text_ + "}\n"; }

 private:
  void Key(std::string_view key);
  std::string text_;
};

// AppendJsonString appends |value| as a JSON string. Bytes that are not valid
// UTF-8 become U+FFFD, so every line is valid JSON whatever a service wrote.
void AppendJsonString(std::string& out, std::string_view value);

class LineWriter;

// Log writes JSON lines to standard output or to a file opened for appending,
// from a thread of its own: Write never waits for the reader or the disk.
// What it does when they do not keep up is LineWriter's (line_writer.h).
// What a line is to the log: a record of what happened (a session, a
// refusal, the start), or an expendable line (a service's standard error),
// which is dropped first so that it never takes a record's room.
enum class LineKind { kRecord, kExpendable };

class Log {
 public:
  // Lines waiting to be written, at most; beyond that they are dropped and
  // counted. About 3000 session lines: a reader paused for some seconds at a
  // busy time.
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  explicit Log(std::size_t bufferBytes = kBufferBytes);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Open sends the log to |path|, or to standard output if it is empty;
  // false, with |problem| set, if the file cannot be opened.
  // With |reopen|, it opens the file with that, now and on Reopen
  // (line_writer.h); by itself otherwise.
  bool Open(const std::string& path, std::string& problem,
            std::function<int(const std::string&)> reopen = {});
  void Write(const JsonLine& line, LineKind kind = LineKind::kRecord);
  // Reopen opens the file at the same path again after the lines written so
  // far, for SIGHUP after a rotation; standard output is left as it is.
  void Reopen();
  // Dropped counts the lines lost so far.
  std::uint64_t Dropped() const;
  // WaitWritten waits up to |wait| for the lines so far to be written or
  // lost; true if they have been.
  bool WaitWritten(std::chrono::milliseconds wait);

 private:
  std::size_t bufferBytes_;
  std::unique_ptr<LineWriter> writer_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OBSERVE_JSON_LOG_H_
