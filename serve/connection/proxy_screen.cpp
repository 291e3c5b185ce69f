/*
 * Peeks at a connection's first bytes and tells whether they begin a PROXY header, leaving them
 * all for whoever reads next. The caller repeats Look on each report while it gets kWait; EndWait
 * settles the matter once, by a verdict or by the timer.
 */
#include "serve/connection/proxy_screen.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "serve/mechanism/proxy_protocol.h"

namespace rcbc::serve {

ProxyScreen::ProxyScreen(EventLoop& loop, int conn, std::function<void()> onWaitOver)
    : loop_(loop), conn_(conn), onWaitOver_(std::move(onWaitOver)) {}

ProxyScreen::~ProxyScreen() {
  if (timer_) loop_.Cancel(*timer_);
}

ProxyScreen::Verdict ProxyScreen::Look() {
  std::array<std::uint8_t, kMaxProxySignature> first{};
  const ssize_t n = recv(conn_, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) {  // The end of input, or an error: the relay finds out.
    EndWait();
    return Verdict::kPass;
  }
  const auto seen = static_cast<std::size_t>(n);
  switch (MatchProxySignature(std::span(first).first(seen))) {
    case ProxySignature::kWhole:
      EndWait();
      return Verdict::kHeader;
    case ProxySignature::kPartial:
      // Wait while each report brings more of it, and no longer than
      // kSignatureWait.
      if (waitOver_ || seen <= seenBytes_) break;
      seenBytes_ = seen;
      if (!timer_) {
        // Set once, at the first partial match, so bytes that trickle in cannot extend the wait.
        timer_ = loop_.After(kSignatureWait, [this] {
          timer_.reset();
          EndWait();
          const std::function<void()> onWaitOver = onWaitOver_;  // may destroy this screen
          onWaitOver();
        });
      }
      {
        // Peeked bytes stay in the socket and would keep it readable: after "PROX" the mark is 5,
        // so only a fifth byte wakes the loop.
        const int lowWater = static_cast<int>(seen) + 1;
        (void)setsockopt(conn_, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
      }
      return Verdict::kWait;
    case ProxySignature::kNone:
      break;
  }
  EndWait();
  return Verdict::kPass;
}

void ProxyScreen::EndWait() {
  if (waitOver_) return;
  waitOver_ = true;
  if (timer_) {
    loop_.Cancel(*timer_);
    timer_.reset();
  }
  // The mark was raised only if a prefix was seen.
  if (seenBytes_ > 0) {
    const int lowWater = 1;
    (void)setsockopt(conn_, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
  }
}

}  // namespace rcbc::serve
