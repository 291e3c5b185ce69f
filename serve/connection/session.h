#ifndef RCBC_SERVE_CONNECTION_SESSION_H_
#define RCBC_SERVE_CONNECTION_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "serve/connection/closing.h"
#include "serve/connection/proxy_screen.h"
#include "serve/connection/stderr_log.h"
#include "serve/mechanism/event_loop.h"
#include "serve/observe/observer.h"
#include "serve/sandbox/spawn.h"

namespace rcbc::serve {

// SessionSettings are the same for every session: the limits the front
// enforces on a live session, and how its process is confined.
struct SessionSettings {
  std::chrono::seconds idleTimeout{120};
  std::chrono::seconds timeLimit{600};
  std::string confinement;  // as logged
  // The launcher reports a command killed by signal N as exit status 128 + N.
  bool signalsAsExitCodes = false;
};

// SessionOrigin is where a session's connection came from, as the log
// tells it, and what the front learned of it before the session began.
struct SessionOrigin {
  std::string peer;  // the player: address:port, IPv6 in brackets
  std::string via;   // the balancer that sent a PROXY header for it, if any
  std::optional<double> powSeconds;  // how long the proof of work took, if asked
  // Under the PROXY protocol, a connection from an address not trusted to
  // send a header is served directly; a header it sends anyway ends it
  // before a byte reaches the game.
  bool refuseProxyHeader = false;
  bool reserved = false;  // from a reserved address: the operators' health check
  std::string powPass;    // "signed": let in by the operators' signed pass
  Clock::time_point connected = Clock::now();  // when the front accepted it
};

// How long a session stops reading a player whose socket reported input
// that no read could take, so that it never turns into a busy loop.
inline constexpr std::chrono::milliseconds kStalledInputPause{100};

// How long the output a service left behind when it ended may take to reach
// a player who is slow to read it.
inline constexpr std::chrono::seconds kFinalDelivery{10};
// How long a session's processes may take to be reaped once its game is
// over; past it they are ended (SIGKILL to the group), so that a service
// that closed its channels without exiting holds no place in teardown.
inline constexpr std::chrono::seconds kTeardownLimit{10};

// Session relays one player's connection to one service process and keeps
// what the log needs. Bytes move with splice(2) between the socket and the
// service's pipes, so the front holds no buffers of its own and a player who
// stops reading stops the service at its next write, as a pipe would.
//
// Urgent data: a byte a player sends with MSG_OOB is dropped, never given
// to the game, which reads the ordinary stream only (as it would behind any
// relay that reads with read(2)); the bytes on either side of it are
// relayed. splice(2) stops at the urgent mark for good, so the relay steps
// over it with recv(2) (see CopyInput).
//
// Life of a session: relaying while the service runs; when the service's
// output ends (it exited or was killed), the rest of it is delivered and
// the connection goes to the closing stage (closing.h): its write side
// shut, the player's input read and discarded for up to kCloseLinger until
// the player closes. The game is over when the socket is closed and every
// channel of the service has ended (the service has exited, or at least let
// go of every way to the player): |onGameOver| is called once, the time
// limits stop, and the log's duration ends there.
// What is left is teardown: the session's processes being reaped (under
// namespaces its init's end, which the kernel's work on its namespaces and
// memory may hold up long after the game), within kTeardownLimit. The
// session is done when its process has been reaped; then its line is
// logged, |onDone| is called once and the session may be destroyed. Each
// of these steps is a State (below), entered through SetState alone.
class Session {
 public:
  Session(EventLoop& loop, Observer& observer, std::uint64_t id, SessionOrigin origin, int conn,
          ServiceProcess process, const SessionSettings& settings, std::function<void()> onGameOver,
          std::function<void()> onDone);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Stop ends the service's process group at once (SIGKILL) for |reason|,
  // which the log gives as the session's end; the first reason given wins.
  void Stop(const char* reason);
  // Preempt stops the session as Stop does, logged "preempted", and |line|
  // is the last the player reads after what the game had already written.
  void Preempt(std::string line);
  // QuietSince is when the player last sent a byte (or the start).
  Clock::time_point QuietSince() const { return lastInput_; }
  // Exited tells the session that its process has ended with wait
  // |status|, having used |cpuSeconds| of processor time with every process
  // it waited for.
  void Exited(int status, double cpuSeconds);

 private:
  // State is where the session is in its life, in the order it goes
  // through them; SetState is the one place it moves. Whether the process
  // has been reaped (Reaped) is apart: that may come at any point.
  enum class State {
    kRelaying,      // the player's connection and the service's pipes, relayed
    kClosing,       // the service's output is over: the connection is closing
    kDisconnected,  // the connection is closed; the service's channels still end
    kOver,          // the game is over, its slot free: teardown until reaped
    kDone,          // reaped and logged, |onDone| called
  };
  bool Reaped() const { return cpuSeconds_.has_value(); }
  void OnConnection(std::uint32_t events);
  void PumpInput();
  bool Screened();
  ssize_t ReadInput();
  ssize_t CopyInput();
  void PauseStalledInput();
  void PumpOutput();
  // ReadErrors reads one chunk of the service's standard error into
  // |errors_|: true if it read any, false when nothing is waiting or the
  // channel has closed.
  bool ReadErrors();
  // ReadEvents reads a few of the events channel's datagrams, and ends a
  // session that sends more than a game can.
  void ReadEvents();
  void DrainChannels();
  void OnLimitTimer();
  void ArmLimitTimer();
  void PlayerGone();
  void StartClosing();
  void CloseConnection();
  void ConnectionClosed();
  void CloseChannel(int& fd);
  void UpdateInterest();
  void Advance();
  void SetState(State next);
  std::string EndText() const;
  SessionRecord Record() const;

  EventLoop& loop_;
  Observer& observer_;
  const std::uint64_t id_;
  const SessionOrigin origin_;
  int conn_;
  ServiceProcess process_;
  const SessionSettings& settings_;
  std::function<void()> onGameOver_;
  std::function<void()> onDone_;

  const Clock::time_point started_ = Clock::now();
  Clock::time_point lastInput_ = started_;
  Clock::time_point over_{};  // when the game was over
  std::optional<EventLoop::TimerId> limitTimer_;
  std::optional<EventLoop::TimerId> lingerTimer_;
  std::optional<EventLoop::TimerId> stalledTimer_;
  std::optional<EventLoop::TimerId> teardownTimer_;

  bool playerSending_ = true;    // no end of input from the player yet
  bool inputStalled_ = false;    // not reading the player for kStalledInputPause
  bool inputPipeFull_ = false;   // waiting for the service to read
  bool outputBlocked_ = false;   // waiting for the player to read
  State state_ = State::kRelaying;
  int waitStatus_ = 0;
  std::optional<double> cpuSeconds_;  // once the process has been reaped
  std::optional<double> firstByteSeconds_;
  const char* stopReason_ = nullptr;
  std::string farewell_;  // the front's last line to the player, if any

  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::uint64_t queries_ = 0;
  std::uint64_t macs_ = 0;
  std::uint64_t events_ = 0;  // datagrams read from the events channel
  std::string verdict_ = "none";
  StderrLog errors_{observer_, id_, origin_.peer};
  // Screens the first bytes of a player not trusted to send a PROXY header,
  // until they pass (origin_.refuseProxyHeader).
  std::optional<ProxyScreen> screen_;

  Closing lingering_{loop_, 1, [this](int) { ConnectionClosed(); }};
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_CONNECTION_SESSION_H_
