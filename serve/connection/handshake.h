#ifndef RCBC_SERVE_CONNECTION_HANDSHAKE_H_
#define RCBC_SERVE_CONNECTION_HANDSHAKE_H_

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "serve/admission/proof_of_work.h"
#include "serve/mechanism/event_loop.h"
#include "serve/mechanism/proxy_protocol.h"

namespace rcbc::serve {

// Handshake holds a new connection, before any process is started for it,
// while the front waits for what must come first: the PROXY protocol header
// of a trusted balancer, then the player's answer to the proof of work. It
// takes exactly those bytes off the connection and never one more, so that
// whatever the player sends after them reaches the game.
//
// Each step ends by calling its callback once, from the event loop; the
// handshake may be destroyed from there. The connection stays the caller's:
// the handshake neither closes it nor keeps it registered once a step ends.
class Handshake {
 public:
  Handshake(EventLoop& loop, int conn);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  // ReadProxyHeader waits up to |timeout| for the header. |done| gets the
  // client's address it carries (none for the balancer's own connections),
  // or a problem for the log: a bad header, none in time, or the connection
  // ending first.
  struct HeaderResult {
    std::optional<sockaddr_storage> client;
    std::string problem;  // empty: a good header
  };
  using HeaderDone = std::function<void(const HeaderResult&)>;
  void ReadProxyHeader(std::chrono::seconds timeout, HeaderDone done);

  // AskProofOfWork writes |banner| and waits up to |timeout| for one line
  // (up to |maxAnswer| bytes, LF or CR LF). |done| gets the line, without
  // its end, and kNone, or std::nullopt and why: none came in time (kLate),
  // the connection ended first (kHangup), or it is longer (kTooLong).
  // kMaxAnswer holds any solution; a signed pass may need more, up to
  // kMaxSignedAnswer (an RSA key of 8192 bits).
  static constexpr std::size_t kMaxAnswer = 512;
  static constexpr std::size_t kMaxSignedAnswer = 2 + 2 * 1024;
  enum class Failure { kNone, kLate, kHangup, kTooLong };
  // FailureName is the failure as the metrics count it: "late", "hangup" or
  // "too-long" ("" for kNone).
  static const char* FailureName(Failure failure);
  using AnswerDone = std::function<void(std::optional<std::string> answer, Failure failure)>;
  void AskProofOfWork(const std::string& banner, std::chrono::seconds timeout, AnswerDone done,
                      std::size_t maxAnswer = kMaxAnswer);

  // Abandon lets go of the connection at once, mid-step: no callback comes
  // and the connection is no longer watched. Safe from within a callback.
  void Abandon() { Disarm(); }

 private:
  void OnHeaderBytes();
  void HeaderEnded(std::string problem);
  void OnAnswerBytes();
  void Watch(void (Handshake::*onBytes)());
  void Arm(std::chrono::seconds timeout, std::function<void()> onTimeout);
  void Disarm();

  EventLoop& loop_;
  const int conn_;
  bool watching_ = false;
  std::optional<EventLoop::TimerId> timer_;
  ProxyHeader header_;
  HeaderDone headerDone_;
  std::string answer_;
  std::size_t maxAnswer_ = kMaxAnswer;
  AnswerDone answerDone_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_HANDSHAKE_H_
