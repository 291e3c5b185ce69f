/*
 * Reads and writes small files by path relative to a directory descriptor, each call opening and
 * closing its own descriptor.
 */
#include "serve/sandbox/spawner/kernel_files.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace rcbc::serve::sandbox {

std::optional<std::string> ReadWhole(int dir, const std::string& path) {
  const int fd = openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  close(fd);
  // The loop ends with 0 at end of file; a negative count is a failed read, and the partial text
  // is dropped.
  if (n < 0) return std::nullopt;
  return text;
}

int WriteInOneGo(int dir, const std::string& path, std::string_view text) {
  const int fd = openat(dir, path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Taken before close, which may change errno.
  const int error = whole ? 0 : errno;
  close(fd);
  return error;
}

}  // namespace rcbc::serve::sandbox
