#ifndef RCBC_SERVE_SANDBOX_SPAWNER_PROTOCOL_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_PROTOCOL_H_

// serve/sandbox/spawner/: what runs in rcbc-spawner, the front's spawner
// of sessions' inits, and in the inits it clones; the folder is the
// executable's target. The spawner enters the sessions' root
// (session_root.h), keeps the reward current (session_reward.h) and their
// cgroups (cgroup_pool.h), and clones each init (session_init.h), which
// sets its session up and starts the service. An init, like the front's own
// child without namespaces, is a copy or a borrower of its cloner's memory:
// from the clone on it makes system calls only and allocates nothing
// (child_steps.h). The front compiles the steps its own processes share
// with these too: child_steps.h, id_map.h, kernel_files.h and
// front_privileges.h.
//
// This header: what the server (init_spawner.cpp) and the spawner say to
// each other over their SOCK_SEQPACKET socket, and how the server starts
// it.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>

namespace rcbc::serve::sandbox {

// The spawner's executable, found beside rcbc-serve's own.
inline constexpr char kSpawnerName[] = "rcbc-spawner";

inline constexpr int kChannels = 4;  // in, out, err, events

// The spawner's own descriptors: its socket on 3 and the server's pidfd on
// 4, under the numbers a session's channels are moved to (0-3) or just
// above; what it opens and receives comes after, so the init's moves cannot
// overwrite them (session_init.cpp).
inline constexpr int kSocketFd = 3;
inline constexpr int kServerFd = 4;

// The spawner's command line, all of it what the server knows at start:
//   rcbc-spawner SERVER CPU_SECONDS ADDRESS_SPACE OPEN_FILES FORBID_PROCESSES
//                CGROUPS CGROUP_MEMORY CGROUP_PROCESSES
//                EXE REWARD ARGC ARG... ENV...
// SERVER is the server's pid; the four limits are ProcessLimits' (FORBID
// 0 or 1); CGROUPS is the front's delegated cgroup, under which each session
// gets one of its own with the two limits after it (cgroup_pool.h), or "-"
// for none; EXE and REWARD are SessionRoot's; ARGC counts the command's
// arguments as the session sees them, and every word after them is its
// environment, NAME=VALUE.
enum SpawnerArgument { kServerPid = 1, kCpuSeconds, kAddressSpace, kOpenFiles, kForbidProcesses,
                       kCgroups, kCgroupMemory, kCgroupProcesses, kExe, kReward, kArgc, kFirstArg };
inline constexpr char kNoCgroups[] = "-";

// What the server asks: start a session (with its four channels as
// SCM_RIGHTS), or know that an init it started has been reaped.
struct Message {
  char kind;
  pid_t pid;  // kEnded: the init
};
inline constexpr char kStart = 's';
inline constexpr char kEnded = 'e';

struct Request {
  Message body{kStart, 0};
  iovec data{&body, sizeof body};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kChannels)> control{};
  msghdr message{};

  Request() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// The spawner's answer, one message of fixed size.
struct Answer {
  pid_t pid;     // the init, or -1
  bool started;  // false: |pid|, if set, was killed and is the server's to reap
  std::array<char, 244> problem;
};

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_PROTOCOL_H_
