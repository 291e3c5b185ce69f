#ifndef RCBC_SERVE_MECHANISM_LISTENER_H_
#define RCBC_SERVE_MECHANISM_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace rcbc::serve {

// How long a listener stops accepting when the front is out of descriptors
// or memory: the connection stays in the kernel's queue, and the listener
// stays readable, so retrying at once would spin.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// ListenFailure says why Listen made no listener, for its caller to name the
// setting to change.
struct ListenFailure {
  enum class Kind {
    kNotNumeric,  // the address or port is no numeric one (getaddrinfo's error in |reason|)
    kNotBound,    // the socket could not be made, bound or listened on (errno's text)
  };
  Kind kind = Kind::kNotBound;
  std::string reason;
};

// Listen makes a non-blocking TCP listener on the numeric IPv4 or IPv6
// |address| and |port|, with a queue of |backlog|: its descriptor, or -1 with
// |failure| set.
int Listen(const std::string& address, std::uint16_t port, int backlog, ListenFailure& failure);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_MECHANISM_LISTENER_H_
