#ifndef RCBC_SERVE_CONNECTION_PROXY_SCREEN_H_
#define RCBC_SERVE_CONNECTION_PROXY_SCREEN_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "serve/mechanism/event_loop.h"

namespace rcbc::serve {

// How long a session whose player is not trusted to send a PROXY header
// waits when the first bytes are a proper prefix of a header's signature
// (such as "PROX", or a bare "\r\n"): long enough for the rest of a header
// split over segments to come, after which they are the game's input.
inline constexpr std::chrono::seconds kSignatureWait{2};

// ProxyScreen looks at the first bytes of a player who is not trusted to
// send a PROXY header (under the PROXY protocol, a connection from an
// address not trusted to send one is served directly), without taking any:
// a header it sends anyway ends it before a byte reaches the game.
class ProxyScreen {
 public:
  enum class Verdict {
    kPass,    // the bytes may go to the game: screened, or waited for long enough
    kWait,    // a signature's prefix: wait for more (|onWaitOver| when waited long enough)
    kHeader,  // a header's whole signature
  };
  ProxyScreen(EventLoop& loop, int conn, std::function<void()> onWaitOver);
  ProxyScreen(const ProxyScreen&) = delete;
  ProxyScreen& operator=(const ProxyScreen&) = delete;
  ~ProxyScreen();

  // Look peeks at the connection's first bytes. While it waits, SO_RCVLOWAT
  // keeps the socket from being reported readable until another byte comes;
  // a report with no new byte (the player closed, or sent an urgent byte)
  // ends the wait at once, and the connection's low-water mark is restored
  // by any verdict but kWait.
  Verdict Look();

 private:
  void EndWait();

  EventLoop& loop_;
  const int conn_;
  std::function<void()> onWaitOver_;
  bool waitOver_ = false;      // the first bytes were screened, or waited for long enough
  std::size_t seenBytes_ = 0;  // of a signature's prefix, seen while waiting
  std::optional<EventLoop::TimerId> timer_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_PROXY_SCREEN_H_
