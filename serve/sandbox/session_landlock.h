#ifndef RCBC_SERVE_SANDBOX_SESSION_LANDLOCK_H_
#define RCBC_SERVE_SANDBOX_SESSION_LANDLOCK_H_

#include <string>

// Without namespaces a session shares the host's files, processes and
// abstract sockets; where the kernel has Landlock, each session's process
// enters a Landlock domain of its own before it executes the service, and
// reaches no more than the service needs. What the domain holds depends on
// the kernel's Landlock ABI:
//   1-3: files: the executable (read, execute), the reward file's folder
//        (read), and, for a dynamic executable, the loader's folders
//        (read, execute); nothing else can be opened, made or removed
//        (ABI 2 adds linking and renaming across folders, 3 truncation);
//   4:   TCP: no bind and no connect (the session's filter already
//        refuses sockets);
//   5:   device ioctls;
//   6+:  scoping: no signal to a process outside the domain (the front,
//        other sessions, any other process of the same uid), and no
//        connection to an abstract UNIX socket made outside it.
// Under namespaces the session's own root, PID and network namespaces give
// all of that and more, and no domain is made.
namespace rcbc::serve::sandbox {

// SessionLandlock is the ruleset every session without namespaces enters,
// made once at start.
struct SessionLandlock {
  int abi = 0;       // the kernel's Landlock ABI; 0: none
  int ruleset = -1;  // the ruleset's descriptor; -1: none
  std::string text;  // what sessions get, for the start line
};

// MakeSessionLandlock makes the ruleset for |exe| (dynamic: |dynamic|) and
// |rewardFile|. A kernel without Landlock gives no ruleset and says so in
// |text|; false, with |problem| set, if a kernel that has it refuses the
// ruleset.
bool MakeSessionLandlock(const std::string& exe, bool dynamic, const std::string& rewardFile,
                         SessionLandlock& landlock, std::string& problem);

// EnterLandlock puts the caller in a new domain of |ruleset| (needs
// no_new_privs). Raw system calls only: it runs in a session's child.
bool EnterLandlock(int ruleset);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_LANDLOCK_H_
