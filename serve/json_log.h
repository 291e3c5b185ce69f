#ifndef RCBC_SERVE_JSON_LOG_H_
#define RCBC_SERVE_JSON_LOG_H_

#include <cstdint>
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

// Log writes JSON lines to standard output or to a file opened for appending.
class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Open sends the log to |path|, or to standard output if it is empty;
  // false, with |problem| set, if the file cannot be opened.
  bool Open(const std::string& path, std::string& problem);
  void Write(const JsonLine& line);

 private:
  int fd_ = 1;
  bool owned_ = false;
  bool failed_ = false;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_JSON_LOG_H_
