#ifndef RCBC_SERVE_CONNECTION_CLOSING_H_
#define RCBC_SERVE_CONNECTION_CLOSING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "serve/mechanism/event_loop.h"

namespace rcbc::serve {

// How long a closing connection is kept to let the player read its last
// lines: closing a socket that holds unread input resets it, and a reset
// can discard the line (a refusal, a game's verdict) still on its way.
inline constexpr std::chrono::seconds kCloseLinger{2};

// DiscardInput reads and drops what a closing connection's player still
// sends, without waiting; true once the player has closed or the connection
// has failed, when it is time to close it.
bool DiscardInput(int conn);

// Closing is the last stage of every connection (stage.h's kClosing), before
// a game or after one: its last line is sent, its write side shut, and its
// player's input read and dropped until they close or kCloseLinger passes,
// so that input they sent ahead does not turn the close into a reset that
// loses the line. A player who has already closed is done at once: a flood
// of connections that close or reset costs a few system calls each, no wait
// and no watch. Beyond |maxLingering| connections at once, the next is
// closed as soon as its line is sent.
class Closing {
 public:
  // |onClosed| is called with each descriptor once it is closed.
  Closing(EventLoop& loop, std::size_t maxLingering, std::function<void(int)> onClosed);
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  // Whatever still lingers is closed, without |onClosed|.
  ~Closing();

  // Close takes |fd| over (the caller no longer watches it) and sends it
  // |line|, if any, first: how many bytes of it went, also added to
  // |*sent| (if given) before |onClosed| can run. With |atOnce| the
  // connection is closed without lingering.
  std::size_t Close(int fd, std::string_view line, bool atOnce = false, std::uint64_t* sent = nullptr);
  // CloseAll ends every lingering connection now.
  void CloseAll();
  std::size_t Lingering() const { return lingering_.size(); }

 private:
  void Closed(int fd);

  EventLoop& loop_;
  const std::size_t maxLingering_;
  std::function<void(int)> onClosed_;
  std::unordered_map<int, EventLoop::TimerId> lingering_;  // by descriptor
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_CLOSING_H_
