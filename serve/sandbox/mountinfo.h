#ifndef RCBC_SERVE_SANDBOX_MOUNTINFO_H_
#define RCBC_SERVE_SANDBOX_MOUNTINFO_H_

#include <string>
#include <string_view>
#include <vector>

namespace rcbc::serve::sandbox {

// One line of /proc/PID/mountinfo: the mount's root within its file
// system, where it is mounted (unescaped), and the file system's type.
struct Mount {
  std::string root;
  std::string point;
  std::string type;
};

// ParseMountinfo reads the text of /proc/PID/mountinfo, in its order
// (a mount after the one it is mounted on); lines it cannot read are left
// out.
std::vector<Mount> ParseMountinfo(std::string_view text);

// IsWithin tells whether |path| is |folder| or lies under it, by name.
bool IsWithin(std::string_view path, std::string_view folder);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_MOUNTINFO_H_
