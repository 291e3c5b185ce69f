#ifndef RCBC_SERVE_SANDBOX_FRONT_PRIVILEGES_H_
#define RCBC_SERVE_SANDBOX_FRONT_PRIVILEGES_H_

#include <sys/types.h>

#include <initializer_list>
#include <string>

// What each process of the front keeps once it is set up. The capability
// sets (effective, permitted, bounding) shrink to the few a process still
// uses; none is inheritable or ambient.
namespace rcbc::serve::sandbox {

// The uid and gid a root front's server runs as: no account's, and not
// 65534, which sessions run as without namespaces (another front's, even),
// and which could then signal it.
inline constexpr unsigned kServerId = 65533;

// KeepCapabilities keeps |kept| (CAP_* numbers) and drops every other
// capability of the calling thread, its bounding set's included; false,
// with |problem| set, if it cannot.
bool KeepCapabilities(std::initializer_list<unsigned> kept, std::string& problem);

// DropServerPrivileges is the server's step once its spawner runs, before
// any other thread starts. A root server becomes kServerId where that id
// exists in its user namespace; it keeps CAP_KILL only where its sessions'
// processes run under ids of their own (a root front's 65534), to end them.
// |startsSessions|: the server starts sessions itself (no namespaces), and
// keeps what that needs where it is root: CAP_SETUID, CAP_SETGID and
// CAP_SETPCAP, for a session's change to 65534, and CAP_KILL. |supervisor|,
// if not -1, is the process the server must die with (the id change clears
// the parent-death signal, which is set again).
bool DropServerPrivileges(bool startsSessions, pid_t supervisor, std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FRONT_PRIVILEGES_H_
