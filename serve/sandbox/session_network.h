#ifndef RCBC_SERVE_SANDBOX_SESSION_NETWORK_H_
#define RCBC_SERVE_SANDBOX_SESSION_NETWORK_H_

#include <functional>
#include <string>

namespace rcbc::serve::sandbox {

// EnterSessionNetwork moves the server into a new network namespace, which
// holds nothing but a loopback interface that stays down, and in which every
// session then runs: sessions are cloned without a network namespace of
// their own and inherit this one. The front's listening sockets, made
// before, stay in the host's namespace, and so do the connections they
// accept; the front makes no connection of its own.
//
// Why one namespace for all: making and tearing down a network namespace
// for each session is most of what confinement costs a game (about half a
// millisecond of CPU in the front and as much again in the kernel's
// workers, whose teardown waits for RCU), and a namespace with no interface
// up isolates a session from the network as well when it is shared. The
// service's own filter allows no socket, so sessions cannot reach each
// other through it either.
//
// A server with CAP_SYS_ADMIN (root) makes the network namespace alone. Any
// other makes a user namespace with it, and so keeps no privilege it did not
// have: one that may map other ids (root without CAP_SYS_ADMIN) has
// |mapFromOutside| map its own ids and 65534 there, so that its sessions'
// 65534 stays 65534 outside; anyone else maps only its own ids. Must be
// called while the server has a single thread (the kernel refuses a user
// namespace to a threaded process). false, with |problem| set, if it cannot.
using MapFromOutside = std::function<bool(std::string& problem)>;
bool EnterSessionNetwork(const MapFromOutside& mapFromOutside, std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_SESSION_NETWORK_H_
