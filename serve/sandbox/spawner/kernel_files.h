#ifndef RCBC_SERVE_SANDBOX_SPAWNER_KERNEL_FILES_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_KERNEL_FILES_H_

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

// The kernel's small files (/proc, cgroupfs): read whole, or written in a
// single write, as they ask. |dir| is the folder a relative |path| is
// taken in (AT_FDCWD: the working folder).
namespace rcbc::serve::sandbox {

std::optional<std::string> ReadWhole(int dir, const std::string& path);

// WriteInOneGo returns 0, or the errno of what failed.
int WriteInOneGo(int dir, const std::string& path, std::string_view text);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_KERNEL_FILES_H_
