#include "serve/connection/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "serve/connection/lines.h"
#include "serve/mechanism/listener.h"
#include "serve/sandbox/init_spawner.h"

namespace rcbc::serve {
namespace {

constexpr std::chrono::seconds kPruneEvery{60};
// What a player refused because the front could not start a game reads.
constexpr std::chrono::seconds kSpawnRetry{10};
// How often the automatic raise of the proof of work looks at the pressure.
constexpr std::chrono::seconds kPowTick{1};

std::string PeerText(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    (void)inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  sockaddr_in6 v6{};
  std::memcpy(&v6, &peer, sizeof v6);
  port = ntohs(v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {  // an IPv4 player on a dual-stack socket
    (void)inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  (void)inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  std::string text = "[";  // appended piece by piece: GCC 12 misreads the + chain (-Wrestrict)
  text.append(host).append("]:").append(std::to_string(port));
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Server::Server(EventLoop& loop, Observer& observer, ServerConfig config)
    : loop_(loop),
      observer_(observer),
      config_(std::move(config)),
      admission_(config_.admission),
      checker_(loop, kCheckQueue, config_.powBypass),
      difficulty_(config_.powDifficulty, config_.powAuto),
      closing_(loop, kMaxLingeringRefusals, [this](int) { MaybeStop(); }) {
  observer_.SetPowDifficulty(difficulty_.Current());
}

Server::~Server() {
  sessions_.clear();
  for (auto& [id, connection] : connections_) {
    connection.handshake.reset();
    close(connection.fd);
  }
  if (listener_ >= 0) close(listener_);
  if (signals_ >= 0) close(signals_);
}

bool Server::Start(int listener, std::string& problem) {
  listener_ = listener;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&set, sig);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    problem = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  const bool autoRaise = config_.powAuto.ceiling > 0;
  if ((config_.powDifficulty > 0 || config_.powDifficultyFile || autoRaise) && !checker_.Start(problem)) {
    return false;
  }
  if (autoRaise) loop_.After(kPowTick, [this] { PowTick(); });
  loop_.Watch(signals_, EPOLLIN, [this](std::uint32_t) { OnSignal(); });
  loop_.Watch(listener_, EPOLLIN, [this](std::uint32_t) { OnListener(); });
  PruneLater();
  return true;
}

void Server::PruneLater() {
  loop_.After(kPruneEvery, [this] {
    admission_.Prune(Clock::now());
    PruneLater();
  });
}

void Server::OnListener() {
  // One connection a wake: the listener is level-triggered, so the next wait
  // returns at once while more are queued, and a connection that arrives
  // alone costs no second accept to learn that the queue is empty.
  sockaddr_storage peer{};
  int fd = -1;
  do {
    socklen_t length = sizeof peer;
    fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd >= 0) {
    Begin(fd, peer);
  } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    // Out of descriptors or memory: the connection stays in the kernel's
    // queue. Pause rather than spin on a listener that stays readable.
    observer_.Write(JsonLine("accept-paused").Add("error", std::strerror(errno)));
    loop_.Change(listener_, 0);
    loop_.After(kAcceptPause, [this] {
      if (!draining_) loop_.Change(listener_, EPOLLIN);
    });
  }  // else EAGAIN: another wake took it
}

// ---- The sequence: Begin, then Enter for each stage, until End or the game.

void Server::Begin(int fd, const sockaddr_storage& peer) {
  const std::uint64_t id = nextId_++;
  Connection& connection = connections_[id];
  connection.id = id;
  connection.fd = fd;
  connection.origin.peer = PeerText(peer);
  connection.claimant.source = SourceOf(peer);
  if (config_.proxies && config_.proxies->Contains(peer)) {
    connection.origin.via = connection.origin.peer;
    Enter(connection, Stage::kHeader);
    return;
  }
  connection.origin.refuseProxyHeader = config_.proxies.has_value();
  connection.claimant.reserved = IsReserved(peer);
  Arrived(connection);
}

void Server::Arrived(Connection& connection) {
  const Decision decision = admission_.Arrive(connection.claimant, Clock::now());
  if (decision.refusal != Refusal::kNone) {
    Refuse(connection, decision);
    return;
  }
  Enter(connection, difficulty_.Current() > 0 ? Stage::kWork : Stage::kAdmission);
}

// Enter is the one place a connection moves: it gives back or takes the
// pending place the stages before admission hold, then starts the stage.
// Every way out before a game comes here too, through End, for kClosing.
void Server::Enter(Connection& connection, Stage next) {
  StopWaiting(connection);  // leaving kHeader or kWork, if it was there
  connection.stage = next;
  if (next == Stage::kClosing) {
    Close(connection);
    return;
  }
  if (next == Stage::kHeader || next == Stage::kWork) {
    const Decision decision = admission_.Wait(connection.claimant);
    if (decision.refusal != Refusal::kNone) {
      Refuse(connection, decision);
      return;
    }
    connection.waiting = true;
    connection.waitingSince = Clock::now();
    if (decision.preempt) PreemptWaiting(*decision.preempt);
  }
  ReportOccupancy();
  switch (next) {
    case Stage::kHeader: AwaitHeader(connection); return;
    case Stage::kWork: AskWork(connection); return;
    case Stage::kAdmission: Decide(connection); return;
    case Stage::kLive: StartSession(connection); return;
    case Stage::kClosing: return;  // begun above
  }
}

void Server::AwaitHeader(Connection& connection) {
  const std::uint64_t id = connection.id;
  connection.handshake = std::make_unique<Handshake>(loop_, connection.fd);
  connection.handshake->ReadProxyHeader(
      kProxyHeaderTime, [this, id](const Handshake::HeaderResult& header) { OnProxyHeader(id, header); });
}

void Server::AskWork(Connection& connection) {
  const std::uint64_t id = connection.id;
  connection.pow = PowChallenge::Make(difficulty_.Current());
  if (!connection.pow) {
    observer_.Write(JsonLine("spawn-failed")
                        .Add("peer", connection.origin.peer)
                        .Add("error", "cannot make a proof-of-work challenge"));
    End(connection, Exit::Refused("spawn-failed", RefusalLine({Refusal::kNone, RetryAfter(connection, kSpawnRetry),
                                                              std::nullopt})));
    return;
  }
  if (!connection.handshake) connection.handshake = std::make_unique<Handshake>(loop_, connection.fd);
  connection.asked = Clock::now();
  connection.handshake->AskProofOfWork(
      PowBanner(connection.pow->Text()), config_.powTimeout,
      [this, id](const std::optional<std::string>& answer, Handshake::Failure failure) {
        OnPowAnswer(id, answer, failure);
      },
      config_.powBypass ? std::max(Handshake::kMaxAnswer, config_.powBypass->MaxAnswer()) : Handshake::kMaxAnswer);
}

void Server::OnProxyHeader(std::uint64_t id, const Handshake::HeaderResult& header) {
  Connection& connection = connections_.at(id);
  if (!header.problem.empty()) {
    // A broken or hostile balancer: nothing for a player to read.
    End(connection, Exit::BadProxyHeader(header.problem));
    return;
  }
  // The pending place was the balancer's; from here the client counts.
  StopWaiting(connection);
  if (header.client) {
    connection.origin.peer = PeerText(*header.client);
    connection.claimant.source = SourceOf(*header.client);
    connection.claimant.reserved = IsReserved(*header.client);
  }
  Arrived(connection);
}

void Server::OnPowAnswer(std::uint64_t id, const std::optional<std::string>& answer,
                         Handshake::Failure failure) {
  Connection& connection = connections_.at(id);
  if (answer) {
    connection.answer = *answer;
    answered_.push_back(id);
    Dispatch();
    return;
  }
  observer_.PowChecked(Handshake::FailureName(failure));
  switch (failure) {
    case Handshake::Failure::kLate: End(connection, Exit::Pending("pow-late", PowLateLine(config_.powTimeout))); return;
    case Handshake::Failure::kTooLong: End(connection, Exit::Pending("pow-wrong", PowTooLongLine())); return;
    case Handshake::Failure::kNone:
    case Handshake::Failure::kHangup: End(connection, Exit::Pending("hangup")); return;
  }
}

// Dispatch hands answers to the checker in the order they came, skipping a
// source that has kChecksPerSource in flight already.
void Server::Dispatch() {
  for (auto at = answered_.begin(); at != answered_.end() && checker_.Queued() < kCheckQueue;) {
    const auto found = connections_.find(*at);
    if (found == connections_.end() || found->second.stage != Stage::kWork) {
      at = answered_.erase(at);
      continue;
    }
    Connection& connection = found->second;
    std::size_t& inFlight = checking_[connection.claimant.source];
    if (inFlight >= kChecksPerSource) {
      ++at;
      continue;
    }
    const std::uint64_t id = connection.id;
    connection.check = checker_.Submit(std::move(*connection.pow), std::move(connection.answer),
                                       [this, id](PowVerdict verdict) { OnChecked(id, verdict); });
    ++inFlight;
    at = answered_.erase(at);
  }
}

void Server::OnChecked(std::uint64_t id, PowVerdict verdict) {
  Connection& connection = connections_.at(id);
  CheckOver(connection);
  static constexpr const char* kResults[] = {"wrong", "valid", "signed", "signed-wrong"};
  observer_.PowChecked(kResults[static_cast<int>(verdict)]);
  if (verdict == PowVerdict::kSolved || verdict == PowVerdict::kSigned) {
    connection.origin.powSeconds = SecondsSince(connection.asked);
    if (verdict == PowVerdict::kSigned) {
      // The operators' own: from here on as if from a reserved address,
      // having given back the place it waited in as a player.
      StopWaiting(connection);
      connection.claimant.reserved = true;
      connection.origin.powPass = "signed";
    }
    Enter(connection, Stage::kAdmission);
  } else {
    admission_.Charge(connection.claimant, kWrongAnswerTokens, Clock::now());
    // The signature itself is never logged: it would be a pass for this
    // challenge to whoever reads the log before the challenge ends.
    End(connection, Exit::Pending("pow-wrong", PowWrongLine(),
                                  verdict == PowVerdict::kSignedWrong ? "the signed pass did not verify" : ""));
  }
  Dispatch();
}

void Server::DifficultyFileRead(const DifficultyFileText& read) {
  if (fileRead_ && *fileRead_ == read) return;
  fileRead_ = read;
  std::uint32_t rounds = 0;
  const std::string why = Describe(read, rounds);
  if (!why.empty()) {
    observer_.Write(JsonLine("pow-difficulty")
                        .Add("rounds", static_cast<std::uint64_t>(difficulty_.Current()))
                        .Add("cause", "file")
                        .Add("kept", true)
                        .Add("error", why));
    return;
  }
  if (rounds == difficulty_.Organiser()) return;
  const std::uint32_t previous = difficulty_.Current();
  difficulty_.SetOrganiser(rounds);
  DifficultyChanged(previous, "file", std::nullopt);
}

// PowTick is the automatic raise's look at the pressure, once a second.
void Server::PowTick() {
  if (draining_) return;
  std::size_t owing = 0;
  for (const auto& [id, connection] : connections_) owing += connection.stage == Stage::kWork ? 1 : 0;
  const std::size_t pressure = owing + refusedThisTick_;
  refusedThisTick_ = 0;
  const std::uint32_t previous = difficulty_.Current();
  if (difficulty_.Tick(Clock::now(), pressure)) {
    DifficultyChanged(previous, difficulty_.Current() > previous ? "raised" : "lowered", pressure);
  }
  loop_.After(kPowTick, [this] { PowTick(); });
}

void Server::DifficultyChanged(std::uint32_t previous, const char* cause,
                               std::optional<std::size_t> pressure) {
  JsonLine line("pow-difficulty");
  line.Add("rounds", static_cast<std::uint64_t>(difficulty_.Current()))
      .Add("previous", static_cast<std::uint64_t>(previous))
      .Add("cause", cause)
      .Add("organiser", static_cast<std::uint64_t>(difficulty_.Organiser()));
  if (pressure) line.Add("pressure", static_cast<std::uint64_t>(*pressure));
  observer_.Write(line);
  observer_.SetPowDifficulty(difficulty_.Current());
}

void Server::Decide(Connection& connection) {
  if (draining_) {  // nothing starts once a drain has begun
    End(connection, Exit::Pending("drain"));
    return;
  }
  const Decision decision = admission_.Take(connection.claimant);
  if (decision.refusal != Refusal::kNone) {
    Refuse(connection, decision);
    return;
  }
  if (decision.preempt) PreemptLive(*decision.preempt);
  Enter(connection, Stage::kLive);
}

void Server::StartSession(Connection& connection) {
  const std::uint64_t id = connection.id;
  std::string problem;
  std::optional<ServiceProcess> process = SpawnService(config_.launch, config_.process, problem);
  if (!process) {
    admission_.Release(connection.claimant);
    observer_.Write(JsonLine("spawn-failed").Add("peer", connection.origin.peer).Add("error", problem));
    End(connection, Exit::Refused("spawn-failed", RefusalLine({Refusal::kNone, RetryAfter(connection, kSpawnRetry),
                                                              std::nullopt})));
    return;
  }
  const int fd = connection.fd;
  Live live{nullptr, connection.claimant, false};
  SessionOrigin origin = std::move(connection.origin);
  origin.reserved = connection.claimant.reserved;
  DropHandshake(connection);
  const std::uint64_t number = Number(connection);
  connections_.erase(id);
  running_.emplace(process->pid, id);
  live.session = std::make_unique<Session>(loop_, observer_, number, std::move(origin), fd, *process,
                                           config_.session, [this, id] { GameOver(id); },
                                           [this, id] { SessionDone(id); });
  sessions_.emplace(id, std::move(live));
  ReportOccupancy();
}

// End takes a connection out before its game, as |exit| says: to kClosing.
void Server::End(Connection& connection, Exit exit) {
  connection.exit = std::move(exit);
  Enter(connection, Stage::kClosing);
}

// Close is kClosing's start: the log or the refusal count, then the last
// line and the close (Closing).
void Server::Close(Connection& connection) {
  if (connection.check) {
    checker_.Cancel(*connection.check);
    CheckOver(connection);
  }
  const Exit& exit = connection.exit;
  if (!exit.logged) {
    ++refusedCount_;
    observer_.Refused(SourceText(connection.claimant.source), exit.admission);
  } else {
    SessionRecord record;
    record.id = Number(connection);
    record.peer = connection.origin.peer;
    record.via = connection.origin.via;
    record.admission = exit.admission;
    record.durationSeconds = SecondsSince(connection.origin.connected);
    record.bytesOut = exit.line.size();
    record.end = exit.end;
    record.error = exit.error;
    record.reserved = connection.claimant.reserved;
    observer_.SessionEnded(record);
  }
  const int fd = connection.fd;
  DropHandshake(connection);
  const std::string line = exit.line;
  connections_.erase(connection.id);
  closing_.Close(fd, line, forced_);
  ReportOccupancy();
}

// CheckOver counts |connection|'s check as no longer in flight.
void Server::CheckOver(Connection& connection) {
  connection.check.reset();
  if (const auto found = checking_.find(connection.claimant.source);
      found != checking_.end() && --found->second == 0) {
    checking_.erase(found);
  }
}

// DropHandshake lets go of the descriptor now, before it is closed, reused
// or given to a session; the handshake is destroyed once the loop is back in
// control, as its callback may be what brought us here.
void Server::DropHandshake(Connection& connection) {
  if (!connection.handshake) return;
  connection.handshake->Abandon();
  loop_.After(std::chrono::seconds(0), [handshake = connection.handshake.release()] { delete handshake; });
}

// StopWaiting gives back the pending place |connection| holds, if any.
void Server::StopWaiting(Connection& connection) {
  if (!connection.waiting) return;
  admission_.StopWaiting(connection.claimant);
  connection.waiting = false;
}

void Server::Refuse(Connection& connection, Decision decision) {
  ++refusedThisTick_;
  if (decision.retryAfter.count() > 0) decision.retryAfter = RetryAfter(connection, decision.retryAfter);
  End(connection, Exit::Refused(RefusalName(decision.refusal), RefusalLine(decision)));
}

// RetryAfter is what |connection| is told to wait: |guess|, or longer if its
// bucket needs longer, so that no refusal names a time at which the client
// would only be refused for its rate (a refusal for the rate says exactly
// that time).
std::chrono::seconds Server::RetryAfter(const Connection& connection, std::chrono::seconds guess) const {
  return std::max(guess, admission_.RetryAfter(connection.claimant, Clock::now()));
}

// Number gives |connection| its session number, the next, the first time
// it is asked: when its game starts or its line is logged, never for a
// refusal, so that the log's numbers run without a gap.
std::uint64_t Server::Number(Connection& connection) {
  if (connection.number == 0) connection.number = nextNumber_++;
  return connection.number;
}

// ---- Policy's orders: the connection of |source| quiet longest gives up its
// place, which Admission has moved to the newcomer already.

void Server::PreemptWaiting(const Source& source) {
  Connection* oldest = nullptr;
  for (auto& [id, connection] : connections_) {
    if (connection.waiting && !connection.claimant.reserved && connection.claimant.source == source &&
        (oldest == nullptr || connection.waitingSince < oldest->waitingSince)) {
      oldest = &connection;
    }
  }
  if (oldest == nullptr) return;
  oldest->waiting = false;
  const std::chrono::seconds bucket = admission_.RetryAfter({source}, Clock::now());
  End(*oldest, Exit::Pending("preempted", oldest->stage == Stage::kWork ? PowPreemptedLine(bucket) : ""));
}

void Server::PreemptLive(const Source& source) {
  Live* quietest = nullptr;
  for (auto& [id, live] : sessions_) {
    if (!live.claimant.reserved && !live.slotGiven && live.claimant.source == source &&
        (quietest == nullptr || live.session->QuietSince() < quietest->session->QuietSince())) {
      quietest = &live;
    }
  }
  if (quietest == nullptr) return;
  quietest->slotGiven = true;
  admission_.BeginTeardown();
  ReportOccupancy();
  quietest->session->Preempt(PreemptedLine(admission_.RetryAfter({source}, Clock::now())));
}

// ---- Signals, drain.

void Server::OnSignal() {
  signalfd_siginfo info{};
  while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD && repeated_.IsCopy(info, RepeatedSignals::Clock::now())) continue;
    switch (info.ssi_signo) {
      case SIGCHLD: ReapChildren(); break;
      case SIGTERM:
        if (draining_) {
          ForceStop();
        } else {
          Drain();
        }
        break;
      case SIGINT: ForceStop(); break;
      default: break;
    }
  }
}

void Server::ReapChildren() {
  for (;;) {
    siginfo_t info{};
    // Look before reaping: while the process is a zombie its group id cannot
    // be reused, so ending the rest of its group cannot hit a stranger.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    (void)kill(-pid, SIGKILL);
    int status = 0;
    rusage usage{};
    (void)wait4(pid, &status, 0, &usage);
    if (pid == sandbox::SpawnerPid()) {
      spawnerEnded_ = true;
      if (!draining_) Drain();
      continue;
    }
    const auto found = running_.find(pid);
    if (found == running_.end()) continue;
    ForgetSession(pid);
    const std::uint64_t id = found->second;
    running_.erase(found);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    sessions_.at(id).session->Exited(status, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
}

void Server::Drain() {
  draining_ = true;
  loop_.Forget(listener_);
  close(listener_);
  listener_ = -1;
  // Whatever still owes a header or its work ends now, with the line its
  // deadline would give: a drain waits for games, never for new ones.
  std::vector<std::uint64_t> owing;
  owing.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) owing.push_back(id);
  for (const std::uint64_t id : owing) {
    Connection& connection = connections_.at(id);
    End(connection, Exit::Pending("drain", connection.stage == Stage::kWork ? PowLateLine(config_.powTimeout) : ""));
  }
  // What the drain waits for: live games (each to its own limits) and
  // closing connections (each at most kCloseLinger, delivering its line).
  observer_.Write(JsonLine("drain")
                      .Add("live", static_cast<std::uint64_t>(admission_.Live()))
                      .Add("teardown", static_cast<std::uint64_t>(admission_.Teardown()))
                      .Add("closing", static_cast<std::uint64_t>(closing_.Lingering()))
                      .Add("pending_ended", static_cast<std::uint64_t>(owing.size())));
  MaybeStop();
}

void Server::ForceStop() {
  if (!draining_) Drain();
  forced_ = true;
  // Stop may finish a session, which removes it from the map: collect first.
  std::vector<Session*> live;
  live.reserve(sessions_.size());
  for (auto& [id, entry] : sessions_) live.push_back(entry.session.get());
  for (Session* session : live) session->Stop("drain");
  closing_.CloseAll();
  MaybeStop();
}

// GameOver frees the slot of a session whose game is over, at once: what
// is left of it is teardown, counted apart until SessionDone.
void Server::GameOver(std::uint64_t id) {
  Live& live = sessions_.at(id);
  if (live.slotGiven) return;  // preempted: in teardown already
  live.slotGiven = true;
  admission_.Release(live.claimant);
  admission_.BeginTeardown();
  ReportOccupancy();
}

void Server::SessionDone(std::uint64_t id) {
  GameOver(id);  // a session is over before it is done; this changes nothing then
  admission_.EndTeardown();
  // The session is mid-call: destroy it once the loop is back in control.
  loop_.After(std::chrono::seconds(0), [this, id] {
    sessions_.erase(id);
    ReportOccupancy();
    MaybeStop();
  });
}

void Server::MaybeStop() {
  if (draining_ && sessions_.empty() && closing_.Lingering() == 0 && connections_.empty()) loop_.Stop();
}

void Server::ReportOccupancy() {
  const std::array now{admission_.Live(), connections_.size(), admission_.Teardown()};
  if (now == reported_) return;
  reported_ = now;
  observer_.Occupancy(now[0], now[1], now[2]);
}

bool Server::IsReserved(const sockaddr_storage& address) const {
  const Source exact = AddressOf(address);
  return std::find(config_.reservedFor.begin(), config_.reservedFor.end(), exact) !=
         config_.reservedFor.end();
}

}  // namespace rcbc::serve
