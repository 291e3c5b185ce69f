/*
 * Carries a new connection through the steps before its session: reading a PROXY protocol header
 * and asking for a proof of work. Each step stores its callback, watches the socket and starts a
 * timer; input, hangup or timeout then ends it, and Disarm removes watch and timer before the
 * callback runs. Input is peeked at first and only the bytes belonging to the step are taken, so
 * whatever the player sent ahead stays in the socket for the next reader.
 */
#include "serve/connection/handshake.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace rcbc::serve {
namespace {

// Peek shows what has arrived without taking it: -1 on an error, 0 once the
// player has closed with nothing left, else the byte count.
ssize_t Peek(int conn, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = recv(conn, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    // A would-block error is returned too, with errno intact for the caller to test.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Take removes |count| bytes already seen by Peek.
bool Take(int conn, std::size_t count) {
  // The bytes are dropped, so one small buffer is reused: 5000 bytes would go in reads of at most
  // 2048, 2048 and 904.
  std::array<std::uint8_t, 2048> sink{};
  while (count > 0) {
    const ssize_t n = recv(conn, sink.data(), std::min(count, sink.size()), MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Handshake::Handshake(EventLoop& loop, int conn) : loop_(loop), conn_(conn) {}

// The timer and the watch both hold this pointer, so neither may outlive the object.
Handshake::~Handshake() { Disarm(); }

void Handshake::Arm(std::chrono::seconds timeout, std::function<void()> onTimeout) {
  timer_ = loop_.After(timeout, [this, onTimeout = std::move(onTimeout)] {
    // The timer has fired, so its id is dropped first and a later Disarm does not cancel it.
    timer_.reset();
    onTimeout();
  });
}

void Handshake::Watch(void (Handshake::*onBytes)()) {
  loop_.Watch(conn_, EPOLLIN, [this, onBytes](std::uint32_t) { (this->*onBytes)(); });
  watching_ = true;
}

void Handshake::Disarm() {
  if (timer_) loop_.Cancel(*timer_);
  timer_.reset();
  // Once a step has ended the connection may belong to a session already.
  if (watching_) loop_.Forget(conn_);
  watching_ = false;
}

void Handshake::ReadProxyHeader(std::chrono::seconds timeout, HeaderDone done) {
  headerDone_ = std::move(done);
  Watch(&Handshake::OnHeaderBytes);
  Arm(timeout, [this, timeout] {
    HeaderEnded("no PROXY protocol header within " + std::to_string(timeout.count()) + " s");
  });
}

// An empty problem means success. Disarm comes before the callback so that the callback can start
// the next step on this object without losing the new watch and timer.
void Handshake::HeaderEnded(std::string problem) {
  Disarm();
  HeaderResult result;
  if (problem.empty()) {
    result.client = header_.client();
  } else {
    result.problem = std::move(problem);
  }
  headerDone_(result);
}

void Handshake::OnHeaderBytes() {
  std::array<std::uint8_t, ProxyHeader::kMaxV2> buffer{};
  const ssize_t n = Peek(conn_, buffer);
  if (n < 0 && WouldBlock(errno)) return;
  if (n <= 0) {
    HeaderEnded("the connection ended before its PROXY protocol header");
    return;
  }
  // The header may arrive in pieces over several events; header_ keeps its progress, and Offer
  // tells how many of the peeked bytes belong to it.
  const std::size_t taken = header_.Offer(std::span(buffer).first(static_cast<std::size_t>(n)));
  if (header_.state() == ProxyHeader::State::kBad) {
    HeaderEnded(header_.problem());
  } else if (!Take(conn_, taken)) {
    HeaderEnded("the connection ended before its PROXY protocol header");
  } else if (header_.state() == ProxyHeader::State::kDone) {
    HeaderEnded("");
  }
  // Otherwise every byte seen was taken: wait for more.
}

const char* Handshake::FailureName(Failure failure) {
  switch (failure) {
    case Failure::kNone: return "";
    case Failure::kLate: return "late";
    case Failure::kHangup: return "hangup";
    case Failure::kTooLong: return "too-long";
  }
  return "";
}

void Handshake::AskProofOfWork(const std::string& banner, std::chrono::seconds timeout,
                               AnswerDone done, std::size_t maxAnswer) {
  answerDone_ = std::move(done);
  // The cap keeps the limit within the fixed buffer that OnAnswerBytes takes its span from.
  maxAnswer_ = std::min(maxAnswer, kMaxSignedAnswer);
  // A fresh connection's buffer has room for a few lines.
  (void)send(conn_, banner.data(), banner.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Watch(&Handshake::OnAnswerBytes);
  Arm(timeout, [this] {
    Disarm();
    answerDone_(std::nullopt, Failure::kLate);
  });
}

void Handshake::OnAnswerBytes() {
  // The two extra bytes hold a CR LF: with a limit of 10, a full answer and its line end fit in
  // one 12-byte peek.
  std::array<std::uint8_t, kMaxSignedAnswer + 2> storage{};
  const std::span<std::uint8_t> buffer = std::span(storage).first(maxAnswer_ + 2);
  const ssize_t n = Peek(conn_, buffer);
  if (n < 0 && WouldBlock(errno)) return;
  if (n <= 0) {
    Disarm();
    answerDone_(std::nullopt, Failure::kHangup);
    return;
  }
  const std::span<const std::uint8_t> seen = buffer.first(static_cast<std::size_t>(n));
  const auto newline = std::find(seen.begin(), seen.end(), '\n');
  // The line feed is counted in, and nothing after it: of "abc\nxyz" four bytes are taken and
  // "xyz" stays in the socket.
  const std::size_t lineBytes =
      newline == seen.end() ? seen.size() : static_cast<std::size_t>(newline - seen.begin()) + 1;
  if (!Take(conn_, lineBytes)) {
    Disarm();
    answerDone_(std::nullopt, Failure::kHangup);
    return;
  }
  answer_.append(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(lineBytes));
  if (newline == seen.end()) {
    // A CR last may be the first half of the line's end.
    const std::size_t lineEnd = answer_.ends_with('\r') ? 1 : 0;
    // This bounds what a player can pile up without ending the line. With a limit of 10, ten
    // characters and a CR may wait for the LF, while eleven other characters are too long.
    if (answer_.size() > maxAnswer_ + lineEnd) {
      Disarm();
      answerDone_(std::nullopt, Failure::kTooLong);
    }
    return;  // all taken: wait for the rest of the line
  }
  answer_.pop_back();  // LF
  // A bare line feed leaves an empty string here, on which back() must not be called.
  if (!answer_.empty() && answer_.back() == '\r') answer_.pop_back();
  Disarm();
  // A complete line skips the check above: with a limit of 10, eleven characters and an LF fit the
  // peek and are caught only here.
  if (answer_.size() > maxAnswer_) {
    answerDone_(std::nullopt, Failure::kTooLong);
    return;
  }
  answerDone_(std::move(answer_), Failure::kNone);
}

}  // namespace rcbc::serve
