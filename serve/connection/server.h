#ifndef RCBC_SERVE_CONNECTION_SERVER_H_
#define RCBC_SERVE_CONNECTION_SERVER_H_

// serve/connection/: a connection's life, from accept through the PROXY
// header, the proof of work and admission to the live session and closing.
// Its public face is this header, which the entry includes; stage.h (a
// connection's life), handshake.h, session.h (with proxy_screen.h and
// stderr_log.h), closing.h and lines.h are the folder's own.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serve/admission/admission.h"
#include "serve/admission/pow_checker.h"
#include "serve/admission/pow_difficulty.h"
#include "serve/connection/closing.h"
#include "serve/connection/handshake.h"
#include "serve/connection/session.h"
#include "serve/connection/stage.h"
#include "serve/mechanism/event_loop.h"
#include "serve/mechanism/proxy_protocol.h"
#include "serve/mechanism/repeated_signals.h"
#include "serve/observe/observer.h"
#include "serve/sandbox/spawn.h"
#include "serve/sandbox/supervisor.h"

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
  // The rounds may change while the front runs (DifficultyFileRead).
  bool powDifficultyFile = false;
  PowAutoRule powAuto;
  // The operators' signed pass (pow_bypass.h): one that verifies is let in
  // as if from a reserved address.
  std::optional<PowBypassKey> powBypass;
  std::chrono::seconds powTimeout{60};
  // Exact addresses (IPv4 as ::ffff:a.b.c.d) served from the reserve:
  // the operators' own health check.
  std::vector<Source> reservedFor;
};

// How long a trusted balancer may take to send its PROXY header; it sends it
// at once, so this only bounds a broken or hostile one.
inline constexpr std::chrono::seconds kProxyHeaderTime{5};
// Refused connections kept open at once to deliver their line cleanly;
// beyond this a refusal is closed as soon as its line is sent.
inline constexpr std::size_t kMaxLingeringRefusals = 1024;
// Proof-of-work checks one source may have queued or running at once; its
// further answers wait their turn without costing the checker anything.
inline constexpr std::size_t kChecksPerSource = 2;
// Checks queued for the checker's thread at once, from all sources.
inline constexpr std::size_t kCheckQueue = 64;

// Server accepts connections and takes each through its stages (see
// connection/stage.h): a trusted balancer's PROXY header, the proof of work,
// admission, the live session, and closing. Admission
// (serve/admission/admission.h) decides who gets what; Handshake, Session and
// the checker move the bytes; this class holds the sequence and nothing else.
//
// Drain: the first SIGTERM closes the listening socket, so new connections
// are refused by the kernel, ends every connection still owing a header or
// its work (with the line its deadline would give, logged "drain"), and lets
// the live sessions run to their own limits; when the last has ended, Run
// returns. No game starts after a drain has begun. A second SIGTERM, or a
// SIGINT at any time, ends every live session at once, and Run returns as
// soon as they are reaped.
class Server {
 public:
  Server(EventLoop& loop, Observer& observer, ServerConfig config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Start takes over |listener| (bound, listening, non-blocking) and the
  // signals SIGCHLD, SIGTERM and SIGINT, which must be blocked already.
  // false, with |problem| set, if the signals cannot be read or the checker
  // cannot start.
  bool Start(int listener, std::string& problem);
  // The reason the server stopped: "drained", "interrupted", or
  // "spawner-ended" (no confined game could start any more: it drained).
  const char* StopReason() const {
    return forced_ ? "interrupted" : spawnerEnded_ ? "spawner-ended" : "drained";
  }
  bool SpawnerEnded() const { return spawnerEnded_; }
  // DifficultyFileRead takes a reading of --pow-difficulty-file: a good
  // value that differs is in force for the next connection, a bad one is
  // logged and the last good one kept; a reading like the last is ignored.
  void DifficultyFileRead(const DifficultyFileText& read);
  std::uint32_t PowRounds() const { return difficulty_.Current(); }
  // Sessions is how many "session" lines this run has logged, numbered 1 to
  // that without a gap: one for each game, and for each connection that
  // ended otherwise before one (the proof of work, a header, a drain).
  // Refused is how many connections a limit refused, the sum of the
  // "refused" lines' counts; they take no session number.
  std::uint64_t Sessions() const { return nextNumber_ - 1; }
  std::uint64_t Refused() const { return refusedCount_; }

 private:
  // A connection's way out before its game: what the log and the player get.
  struct Exit {
    std::string admission;  // "pending", the limit, "spawn-failed" or "proxy-header"
    std::string end;
    std::string line;  // the player's last line, if any
    std::string error;
    bool logged = true;  // false: a refusal, counted by Observer::Refused only

    // Refused: a limit (|limit| names it), or no game could start
    // ("spawn-failed"); counted, never logged.
    static Exit Refused(std::string_view limit, std::string line) {
      return {std::string(limit), "refused", std::move(line), "", false};
    }
    // BadProxyHeader: a trusted balancer's header that was not one.
    static Exit BadProxyHeader(std::string problem) {
      return {"proxy-header", "refused", "", std::move(problem), true};
    }
    // Pending: a connection that owed its header or its work, ended as
    // |end| says ("hangup", "pow-late", "pow-wrong", "preempted", "drain").
    static Exit Pending(std::string end, std::string line = "", std::string error = "") {
      return {"pending", std::move(end), std::move(line), std::move(error), true};
    }
  };
  // A connection before its game: in kHeader, kWork or kAdmission.
  struct Connection {
    std::uint64_t id = 0;      // the front's own, for its maps
    std::uint64_t number = 0;  // the log's session number, given with its line or game (Number)
    int fd = -1;
    Stage stage = Stage::kAdmission;
    SessionOrigin origin;
    // What the caps count (the peer, or the client its header names), or a
    // reserved address (--reserved-for: no caps, pending apart).
    Claimant claimant;
    bool waiting = false;  // holds a pending place
    Clock::time_point waitingSince{};
    Clock::time_point asked{};
    std::optional<PowChallenge> pow;
    std::string answer;                      // received, waiting for its check
    std::optional<PowChecker::Ticket> check;  // being checked
    std::unique_ptr<Handshake> handshake;
    Exit exit;  // set on the way to kClosing
  };
  struct Live {
    std::unique_ptr<Session> session;
    Claimant claimant;
    // In teardown: its game is over, or it was preempted (its slot a
    // newcomer's already), and its processes are not yet reaped.
    bool slotGiven = false;
  };

  // The sequence.
  void OnListener();
  void Begin(int fd, const sockaddr_storage& peer);
  void Enter(Connection& connection, Stage next);
  void AwaitHeader(Connection& connection);
  void AskWork(Connection& connection);
  void Arrived(Connection& connection);
  void OnProxyHeader(std::uint64_t id, const Handshake::HeaderResult& header);
  void OnPowAnswer(std::uint64_t id, const std::optional<std::string>& answer, Handshake::Failure failure);
  void Dispatch();
  void OnChecked(std::uint64_t id, PowVerdict verdict);
  void PowTick();
  void DifficultyChanged(std::uint32_t previous, const char* cause, std::optional<std::size_t> pressure);
  void Decide(Connection& connection);
  void StartSession(Connection& connection);
  void End(Connection& connection, Exit exit);
  void Close(Connection& connection);
  void Refuse(Connection& connection, Decision decision);
  std::chrono::seconds RetryAfter(const Connection& connection, std::chrono::seconds guess) const;
  void StopWaiting(Connection& connection);
  void CheckOver(Connection& connection);
  void DropHandshake(Connection& connection);
  std::uint64_t Number(Connection& connection);

  // Policy's orders.
  void PreemptWaiting(const Source& source);
  void PreemptLive(const Source& source);

  // Signals, drain and the rest.
  void OnSignal();
  void ReapChildren();
  void Drain();
  void ForceStop();
  void GameOver(std::uint64_t id);
  void SessionDone(std::uint64_t id);
  void MaybeStop();
  void PruneLater();
  void ReportOccupancy();
  bool IsReserved(const sockaddr_storage& address) const;

  EventLoop& loop_;
  Observer& observer_;
  const ServerConfig config_;
  Admission admission_;
  PowChecker checker_;
  PowDifficulty difficulty_;
  std::optional<DifficultyFileText> fileRead_;  // the latest reading of the difficulty file
  std::size_t refusedThisTick_ = 0;             // for the automatic raise
  int listener_ = -1;
  int signals_ = -1;
  RepeatedSignals repeated_{SupervisorPid()};
  bool draining_ = false;
  bool forced_ = false;
  bool spawnerEnded_ = false;
  std::uint64_t nextId_ = 1;
  std::uint64_t nextNumber_ = 1;
  std::uint64_t refusedCount_ = 0;
  std::unordered_map<std::uint64_t, Connection> connections_;  // before the game, by id
  std::deque<std::uint64_t> answered_;  // kWork with an answer, waiting for the checker
  std::unordered_map<Source, std::size_t, SourceHash> checking_;  // checks in flight per source
  std::unordered_map<std::uint64_t, Live> sessions_;              // by id
  std::unordered_map<pid_t, std::uint64_t> running_;  // unreaped process -> session id
  Closing closing_;  // kClosing
  std::array<std::size_t, 3> reported_{~std::size_t{0}, 0, 0};  // last Occupancy
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_SERVER_H_
