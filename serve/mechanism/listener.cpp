/*
 * Turns a numeric address and port into a listening socket in one chain of calls, where the first
 * step to fail skips the rest and its error text goes back to the caller.
 */
#include "serve/mechanism/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rcbc::serve {

int Listen(const std::string& address, std::uint16_t port, int backlog, ListenFailure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo does no name lookup, so it cannot block on DNS.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    failure = {ListenFailure::Kind::kNotNumeric, gai_strerror(error)};
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, backlog) == 0;
  // Saved here because freeaddrinfo and close may overwrite errno.
  const int error = errno;
  freeaddrinfo(found);
  if (!ok) {
    failure = {ListenFailure::Kind::kNotBound, std::strerror(error)};
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace rcbc::serve
