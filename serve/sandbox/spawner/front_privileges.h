#ifndef RCBC_SERVE_SANDBOX_SPAWNER_FRONT_PRIVILEGES_H_
#define RCBC_SERVE_SANDBOX_SPAWNER_FRONT_PRIVILEGES_H_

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

// ServerTakesItsOwnId tells whether a confining server becomes kServerId:
// where it is root, may map other ids, and kServerId exists in its user
// namespace. The spawner then makes the sessions' user namespaces as
// kServerId (OwnSessionsAsServer), so that the server may end their
// processes with no capability at all. Asked while /proc/self is the
// caller's own.
bool ServerTakesItsOwnId();

// OwnSessionsAsServer, in a root spawner where ServerTakesItsOwnId(), makes
// its effective uid kServerId, which the kernel makes the owner of every user
// namespace the spawner creates, and keeps its capabilities and its file
// system uid 0 (its files, its cgroups and the inits' /proc files are
// reached as root's, as before). Its real and saved uids stay 0. Needs
// CAP_SETPCAP; false, with |problem| set, if it cannot.
bool OwnSessionsAsServer(std::string& problem);

// DropServerPrivileges is the server's step once its spawner runs, before
// any other thread starts. A root server becomes kServerId where
// ServerTakesItsOwnId(), and keeps no capability: it owns its sessions' user
// namespaces. Elsewhere it keeps CAP_KILL only where its sessions' processes
// run under ids of their own (a root front's 65534 in a user namespace the
// server does not own: kServerId missing from a container's map), to end
// them.
// |startsSessions|: the server starts sessions itself (no namespaces), and
// keeps what that needs where it is root: CAP_SETUID, CAP_SETGID and
// CAP_SETPCAP, for a session's change to 65534, and CAP_KILL. |supervisor|,
// if not -1, is the process the server must die with (the id change clears
// the parent-death signal, which is set again).
bool DropServerPrivileges(bool startsSessions, pid_t supervisor, std::string& problem);

// KeepOutOfReach makes the calling process non-dumpable: no process of its
// uid may trace it, read or write its memory through /proc/PID/mem, open its
// descriptors through /proc/PID/fd or read its environment, only one with
// CAP_SYS_PTRACE. It matters most where sessions share the front's uid (an
// unprivileged front without namespaces). Its /proc files then belong to
// root, so it comes once the process has written its own (id maps, its OOM
// score). false, with |problem| set, if it cannot.
bool KeepOutOfReach(std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SPAWNER_FRONT_PRIVILEGES_H_
