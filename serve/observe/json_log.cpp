/*
 * Builds log lines as JSON text and passes them to a LineWriter, which writes them from its own
 * thread. A JsonLine grows a single string: the constructor puts in the open brace, Key the commas
 * and colons, the Add overloads the values, and Text closes the object. Log owns the writer and
 * forwards to it; Open picks a file or standard output, and a Write without a writer falls back to
 * standard output.
 */
#include "serve/observe/json_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serve/observe/line_writer.h"

namespace rcbc::serve {
namespace {

std::string NowUtc() {
  // Seconds and milliseconds both come from this one reading; two readings could straddle a second
  // and give a time that is off by almost one.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  (void)gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  (void)std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
  return text;
}

// Utf8Length gives the length of the well-formed UTF-8 sequence at the start
// of |s| (at least one byte long), or 0 if there is none.
std::size_t Utf8Length(std::string_view s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 only code points past
  // 0x10ffff, so neither is taken as a lead.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  } else {
    return 0;
  }
  // The smallest code point that needs |length| bytes: anything less is an
  // overlong form.
  const std::uint32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (s.size() < length) return 0;
  // The shift leaves the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  // For e2 82 ac the code goes 0x2, 0x82, 0x20ac.
  std::uint32_t code = lead & (0x7fU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3fU);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    const auto c = static_cast<unsigned char>(value.front());
    // One byte is consumed unless a whole sequence is found, so after a bad byte the scan tries
    // again at the very next one.
    std::size_t taken = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t length = Utf8Length(value); length > 0) {
      out.append(value.substr(0, length));
      taken = length;
    } else {
      out += "\\ufffd";
    }
    value.remove_prefix(taken);
  }
  out += '"';
}

JsonLine::JsonLine(std::string_view event) : text_(1, '{') {
  Add("event", event);
  Add("time", NowUtc());
}

void JsonLine::Key(std::string_view key) {
  // A size of 1 means only the open brace is there, so the first field gets no comma.
  if (text_.size() > 1) text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::AddSeconds(std::string_view key, double seconds) {
  Key(key);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.3f", seconds);
  text_ += text;
  return *this;
}

Log::Log(std::size_t bufferBytes) : bufferBytes_(bufferBytes) {}

Log::~Log() = default;

bool Log::Open(const std::string& path, std::string& problem,
               std::function<int(const std::string&)> reopen) {
  if (path.empty()) {
    // Descriptor 1 is not owned, so the writer leaves it open at its end; the empty path makes
    // Reopen do nothing.
    writer_ = std::make_unique<LineWriter>(1, false, "", bufferBytes_);
    return true;
  }
  if (!reopen) reopen = LineWriter::OpenForAppending;
  const int fd = reopen(path);
  if (fd < 0) {
    // An opener reports failure as -errno, hence the sign change before strerror.
    problem = "cannot open the log file " + path + ": " + std::strerror(-fd) +
              " (choose another --log, or leave it out to log to standard output)";
    return false;
  }
  writer_ = std::make_unique<LineWriter>(fd, true, path, bufferBytes_, std::move(reopen));
  return true;
}

void Log::Write(const JsonLine& line, LineKind kind) {
  if (!writer_) writer_ = std::make_unique<LineWriter>(1, false, "", bufferBytes_);
  writer_->Write(line.Text(), kind == LineKind::kExpendable);
}

void Log::Reopen() {
  if (writer_) writer_->Reopen();
}

std::uint64_t Log::Dropped() const { return writer_ ? writer_->Dropped() : 0; }

// Without a writer nothing has been queued, so there is nothing to wait for.
bool Log::WaitWritten(std::chrono::milliseconds wait) { return !writer_ || writer_->WaitWritten(wait); }

}  // namespace rcbc::serve
