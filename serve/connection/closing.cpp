#include "serve/connection/closing.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace rcbc::serve {
namespace {

// The reads one event may make of a closing connection's input.
constexpr int kDiscardRounds = 4;

}  // namespace

bool DiscardInput(int conn) {
  std::array<char, 4096> discard{};
  for (int round = 0; round < kDiscardRounds; ++round) {
    const ssize_t n = recv(conn, discard.data(), discard.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || !(WouldBlock(errno) || errno == EINTR);
  }
  return false;  // Still sending: the rest at the next event.
}

Closing::Closing(EventLoop& loop, std::size_t maxLingering, std::function<void(int)> onClosed)
    : loop_(loop), maxLingering_(maxLingering), onClosed_(std::move(onClosed)) {}

Closing::~Closing() {
  for (const auto& [fd, timer] : lingering_) {
    loop_.Cancel(timer);
    loop_.Forget(fd);
    close(fd);
  }
}

std::size_t Closing::Close(int fd, std::string_view line, bool atOnce, std::uint64_t* sentTo) {
  loop_.Forget(fd);
  // A fresh socket's buffer always has room for one line; a send that fails
  // finds the player gone (reset), and the socket needs nothing but closing.
  std::size_t sent = 0;
  bool gone = false;
  if (!line.empty()) {
    const ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sentTo != nullptr) *sentTo += sent;
    gone = n < 0 && !WouldBlock(errno) && errno != EINTR;
  }
  if (!gone) {
    (void)shutdown(fd, SHUT_WR);
    gone = DiscardInput(fd);
  }
  if (gone || atOnce || lingering_.size() >= maxLingering_) {
    close(fd);
    onClosed_(fd);
    return sent;
  }
  lingering_.emplace(fd, loop_.After(kCloseLinger, [this, fd] { Closed(fd); }));
  loop_.Watch(fd, EPOLLIN, [this, fd](std::uint32_t) {
    if (DiscardInput(fd)) Closed(fd);
  });
  return sent;
}

void Closing::CloseAll() {
  std::vector<int> lingering;
  lingering.reserve(lingering_.size());
  for (const auto& [fd, timer] : lingering_) lingering.push_back(fd);
  for (const int fd : lingering) Closed(fd);
}

void Closing::Closed(int fd) {
  const auto found = lingering_.find(fd);
  if (found == lingering_.end()) return;
  loop_.Cancel(found->second);
  lingering_.erase(found);
  loop_.Forget(fd);
  close(fd);
  onClosed_(fd);
}

}  // namespace rcbc::serve
