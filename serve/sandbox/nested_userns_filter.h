#ifndef RCBC_SERVE_SANDBOX_NESTED_USERNS_FILTER_H_
#define RCBC_SERVE_SANDBOX_NESTED_USERNS_FILTER_H_

namespace rcbc::serve::sandbox {

// ForbidNestedUserNamespaces installs the confinement's own system-call
// filter, which a session's processes keep for good (the service adds its own
// on top). A user namespace made inside the session would hold every
// capability again, over the session's own mounts and network, and widens
// what the kernel exposes to an attacker, so the filter refuses:
//   unshare and clone with CLONE_NEWUSER, and setns: EPERM;
//   clone3, whose flags sit in memory a filter cannot read: ENOSYS, on which
//     libc falls back to clone;
//   any call of another architecture's table (x86-64's x32 and i386
//     numbering included): ENOSYS.
// Everything else is allowed. The caller must already have set no_new_privs.
// Returns false, with errno set, if the kernel refuses the filter.
//
// Blocking it here rather than by setting user.max_user_namespaces to 0 inside
// the session's user namespace keeps it working where /proc/sys is read-only,
// as container runtimes mount it.
bool ForbidNestedUserNamespaces();

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_NESTED_USERNS_FILTER_H_
