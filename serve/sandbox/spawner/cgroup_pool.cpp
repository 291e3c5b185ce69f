#include "serve/sandbox/spawner/cgroup_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve/sandbox/spawner/kernel_files.h"

namespace rcbc::serve::sandbox {
namespace {

std::string Name(int index) { return kSessionCgroupPrefix + std::to_string(index); }

}  // namespace

bool CgroupPool::Open(const char* parent, std::uint64_t memoryMax, std::uint64_t pidsMax,
                      std::string& problem) {
  parent_ = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_ < 0) {
    problem = std::string("cannot open the sessions' cgroup ") + parent + ": " + std::strerror(errno);
    return false;
  }
  memoryMax_ = memoryMax;
  pidsMax_ = pidsMax;
  return true;
}

// Make creates group |index| (or takes one an earlier front left, empty:
// its sessions died with it) and sets its limits: memory beyond memoryMax_
// and any swap refused, at most pidsMax_ processes, and an OOM in it ends
// the whole session, never a part of it.
bool CgroupPool::Make(int index, std::string& problem) const {
  const std::string name = Name(index);
  if (mkdirat(parent_, name.c_str(), 0755) != 0 && errno != EEXIST) {
    problem = "make the session's cgroup " + name + ": " + std::strerror(errno);
    return false;
  }
  const int group = openat(parent_, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (group < 0) {
    problem = "open the session's cgroup " + name + ": " + std::strerror(errno);
    return false;
  }
  struct Limit {
    const char* file;
    std::string value;
    bool optional;  // memory.swap.max is missing where swap is not accounted
  };
  const Limit limits[] = {{"memory.max", std::to_string(memoryMax_), false},
                          {"memory.swap.max", "0", true},
                          {"pids.max", std::to_string(pidsMax_), false},
                          {"memory.oom.group", "1", false}};
  for (const Limit& limit : limits) {
    const int error = WriteInOneGo(group, limit.file, limit.value);
    if (error != 0 && !(limit.optional && error == ENOENT)) {
      problem = "set " + name + "/" + limit.file + ": " + std::strerror(error);
      close(group);
      return false;
    }
  }
  close(group);
  return true;
}

int CgroupPool::Take(int& index, std::string& problem) {
  if (free_.empty()) {
    if (!Make(made_, problem)) return -1;
    free_.push_back(made_++);
  }
  index = free_.back();
  const int fd = openat(parent_, Name(index).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    problem = "open the session's cgroup " + Name(index) + ": " + std::strerror(errno);
    return -1;
  }
  free_.pop_back();
  return fd;
}

void CgroupPool::Hold(int index, pid_t init) {
  if (init > 0) {
    held_[init] = index;
  } else {
    free_.push_back(index);
  }
}

void CgroupPool::Release(pid_t init) {
  const auto found = held_.find(init);
  if (found == held_.end()) return;
  free_.push_back(found->second);
  held_.erase(found);
}

}  // namespace rcbc::serve::sandbox
