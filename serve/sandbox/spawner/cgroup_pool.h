#ifndef RCBC_SERVE_SANDBOX_SPAWNER_CGROUP_POOL_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_CGROUP_POOL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The spawner's sessions' cgroups (session_cgroups.h says where they live
// and why): "session-N" under the front's delegated cgroup, each made once
// with its limits and reused. A group whose session has ended is empty once
// the server has reaped its init (the kernel ends every other process of a
// PID namespace before its init's end can be reaped), and the server says
// so; the next session is cloned straight into it (CLONE_INTO_CGROUP). Making
// and removing a memory cgroup per session would cost more than the clone.
namespace rcbc::serve::sandbox {

// What a session's group is called, with its index after it.
inline constexpr char kSessionCgroupPrefix[] = "session-";

class CgroupPool {
 public:
  // Open takes |parent|, the front's cgroup, with each group's memory.max
  // and pids.max; false, with |problem| set, if it cannot be opened.
  bool Open(const char* parent, std::uint64_t memoryMax, std::uint64_t pidsMax, std::string& problem);
  bool Active() const { return parent_ >= 0; }

  // Take picks an empty group for a new session, making one if none is
  // free, and returns a descriptor of its folder (the caller closes it),
  // with |index| naming the group; -1, with |problem| set, if it cannot.
  int Take(int& index, std::string& problem);
  // Hold records that |init|'s session lives in group |index|; with no
  // init (-1: the clone failed), the group is free again.
  void Hold(int index, pid_t init);
  // Release puts |init|'s group back, once the server has reaped |init|.
  void Release(pid_t init);

 private:
  bool Make(int index, std::string& problem) const;

  int parent_ = -1;
  std::uint64_t memoryMax_ = 0;
  std::uint64_t pidsMax_ = 0;
  int made_ = 0;  // groups session-0 .. session-(made_ - 1) exist
  std::vector<int> free_;
  std::unordered_map<pid_t, int> held_;
};

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_CGROUP_POOL_H_
