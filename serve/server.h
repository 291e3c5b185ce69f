#ifndef RCBC_SERVE_SERVER_H_
#define RCBC_SERVE_SERVER_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "serve/admission.h"
#include "serve/event_loop.h"
#include "serve/handshake.h"
#include "serve/observe/observer.h"
#include "serve/proxy_protocol.h"
#include "serve/session.h"
#include "serve/spawn.h"

namespace rcbc::serve {

struct ServerConfig {
  AdmissionLimits admission;
  SessionSettings session;
  ProcessLimits process;
  Launch launch;
  // Balancers whose PROXY protocol headers are believed; none: the protocol
  // is off and every connection is its own source.
  std::optional<TrustedProxies> proxies;
  // Rounds of the proof of work asked before each session; 0: none.
  std::uint32_t powDifficulty = 0;
};

// How long a trusted balancer may take to send its PROXY header; it sends it
// at once, so this only bounds a broken or hostile one.
inline constexpr std::chrono::seconds kProxyHeaderTime{5};

// Server accepts connections on a listening socket, admits or refuses each,
// runs one Session per admitted connection, reaps the processes, and drains.
//
// Before a session, in this order and only where configured: a trusted
// balancer's PROXY header gives the client's address, admission decides by
// that address, and the player answers the proof of work. No process starts
// before all three have passed.
//
// Drain: the first SIGTERM closes the listening socket, so new connections
// are refused by the kernel, and lets the live sessions run to their own
// limits; when the last has ended, Run returns. A second SIGTERM, or a SIGINT
// at any time, ends every live session at once, and Run returns as soon as
// they are reaped.
class Server {
 public:
  Server(EventLoop& loop, Observer& observer, ServerConfig config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Start takes over |listener| (bound, listening, non-blocking) and the
  // signals SIGCHLD, SIGTERM and SIGINT, which must be blocked already.
  // false, with |problem| set, if the signals cannot be read.
  bool Start(int listener, std::string& problem);
  // The reason the server stopped: "drained" or "interrupted".
  const char* StopReason() const { return forced_ ? "interrupted" : "drained"; }
  std::uint64_t SessionsServed() const { return nextSession_ - 1; }

 private:
  // A connection on its way to a session.
  struct Pending {
    std::uint64_t id = 0;
    SessionOrigin origin;
    Source source;
    bool admitted = false;  // counted by admission_ until released
    Clock::time_point started = Clock::now();
    Clock::time_point asked{};
    std::optional<PowChallenge> pow;
    std::unique_ptr<Handshake> handshake;
  };

  void OnListener();
  void Begin(int conn, const sockaddr_storage& peer);
  void OnProxyHeader(int conn, const sockaddr_storage& peer, const Handshake::HeaderResult& header);
  void Admit(int conn, const sockaddr_storage& client);
  void OnPowAnswer(int conn, const std::optional<std::string>& answer, const char* failure);
  void StartSession(int conn);
  void DropPending(int conn);
  // EndPending logs a connection that never got a session, with |end| and
  // |admission|, and closes it after |line| (if any) has been delivered.
  void EndPending(int conn, std::string_view admission, std::string_view end,
                  const std::string& line, std::string_view error = {});
  void CloseAfter(int conn, const std::string& line);
  void CloseRefused(int conn);
  void OnSignal();
  void ReapChildren();
  void Drain();
  void ForceStop();
  void SessionDone(std::uint64_t id, const Source& source);
  void MaybeStop();
  void PruneLater();

  EventLoop& loop_;
  Observer& observer_;
  const ServerConfig config_;
  Admission admission_;
  int listener_ = -1;
  int signals_ = -1;
  bool draining_ = false;
  bool forced_ = false;
  std::uint64_t nextSession_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions_;  // by id
  std::unordered_map<pid_t, std::uint64_t> running_;  // unreaped process -> session id
  std::unordered_map<int, EventLoop::TimerId> refused_;  // lingering refusals
  std::unordered_map<int, Pending> pending_;             // by connection
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SERVER_H_
