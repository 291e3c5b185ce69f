#ifndef RCBC_SERVE_SERVER_H_
#define RCBC_SERVE_SERVER_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "serve/admission.h"
#include "serve/event_loop.h"
#include "serve/json_log.h"
#include "serve/session.h"
#include "serve/spawn.h"

namespace rcbc::serve {

struct ServerConfig {
  AdmissionLimits admission;
  SessionSettings session;
  ProcessLimits process;
  Launch launch;
};

// Server accepts connections on a listening socket, admits or refuses each,
// runs one Session per admitted connection, reaps the processes, and drains.
//
// Drain: the first SIGTERM closes the listening socket, so new connections
// are refused by the kernel, and lets the live sessions run to their own
// limits; when the last has ended, Run returns. A second SIGTERM, or a SIGINT
// at any time, ends every live session at once, and Run returns as soon as
// they are reaped.
class Server {
 public:
  Server(EventLoop& loop, Log& log, ServerConfig config);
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
  void OnListener();
  void Admit(int conn, const sockaddr_storage& peer, const std::string& peerText);
  void Refuse(int conn, const std::string& peerText, std::uint64_t id, const Decision& decision,
              std::string_view admission);
  void CloseRefused(int conn);
  void OnSignal();
  void ReapChildren();
  void Drain();
  void ForceStop();
  void SessionDone(std::uint64_t id, const Source& source);
  void MaybeStop();
  void PruneLater();

  EventLoop& loop_;
  Log& log_;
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
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_SERVER_H_
