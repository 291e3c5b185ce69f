// rcbc-serve: serves rcbc-challenge over TCP, one confined and limited
// process per connection, with admission per source, a JSON log of every
// game, and a graceful drain. `rcbc-serve --help` lists the settings.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "serve/admission/pow_bypass.h"
#include "serve/admission/pow_difficulty.h"
#include "serve/connection/server.h"
#include "serve/mechanism/event_loop.h"
#include "serve/mechanism/listener.h"
#include "serve/mechanism/repeated_signals.h"
#include "serve/observe/json_log.h"
#include "serve/observe/line_writer.h"
#include "serve/observe/process_metrics.h"
#include "serve/observe/metrics_server.h"
#include "serve/observe/observer.h"
#include "serve/options.h"
#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/confinement.h"
#include "serve/sandbox/filters/front_filters.h"
#include "serve/sandbox/spawner/front_privileges.h"
#include "serve/sandbox/spawner/id_map.h"
#include "serve/sandbox/init_spawner.h"
#include "serve/sandbox/preflight.h"
#include "serve/sandbox/session_cgroups.h"
#include "serve/sandbox/session_landlock.h"
#include "serve/sandbox/session_network.h"
#include "serve/sandbox/supervisor.h"

namespace {

using rcbc::serve::JsonLine;
using rcbc::serve::Options;

constexpr int kBacklog = 1024;
// Descriptors the front holds for each live session: the connection, the
// service's three standard streams and its events socket.
constexpr std::uint64_t kFdsPerSession = 5;
constexpr std::uint64_t kFdsSpare = rcbc::serve::kMaxLingeringRefusals + 64;  // and the front's own
// and one for each pending connection (owing its work or its PROXY header);
// the reserved addresses' few (kReservedPending) fit in the front's own 64.

int Fail(const std::string& problem) {
  (void)std::fprintf(stderr, "rcbc-serve: %s\n", problem.c_str());
  return 1;
}

// A process started with a standard stream closed would hand that number to
// the first pipe it makes, and a child would then lose it to dup2.
void KeepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", O_RDWR);
  }
}

// ProtectFromOomKiller has the kernel's OOM killer pass over the front's
// processes where it may (a process with CAP_SYS_RESOURCE; otherwise a unit's
// OOMScoreAdjust or the kubelet sets it): sessions raise theirs to 1000, so
// they go first in any case, but the host's other processes should go before
// the front too.
void ProtectFromOomKiller() {
  constexpr char kFront[] = "-500";
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, kFront, sizeof kFront - 1);  // refused without the capability: left as it is
  (void)close(fd);
}

// RaiseOpenFiles lifts the soft descriptor limit as far as the hard one and
// checks that the session cap fits.
bool RaiseOpenFiles(const Options& options, std::string& problem) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) files = {1024, 1024};
  files.rlim_cur = files.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &files);
  const std::uint64_t needed =
      (options.maxSessions + rcbc::serve::kReservedSlots) * kFdsPerSession + options.maxPending +
      kFdsSpare;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    problem = "--max-sessions " + std::to_string(options.maxSessions) + " with --max-pending " +
              std::to_string(options.maxPending) + " needs " +
              std::to_string(needed) + " open files, but the limit is " +
              std::to_string(files.rlim_cur) +
              "; lower --max-sessions or --max-pending, or raise the hard open-files limit "
              "(ulimit -Hn)";
    return false;
  }
  return true;
}

// ListenFor makes a listener, or names |what| it was for and the setting
// to change for either failure.
int ListenFor(const std::string& what, const std::string& address, std::uint16_t port, int backlog,
              const char* notNumeric, const char* notBound, std::string& problem) {
  rcbc::serve::ListenFailure failure;
  const int fd = rcbc::serve::Listen(address, port, backlog, failure);
  if (fd < 0) {
    problem = what + " " + address + " port " + std::to_string(port) + ": " + failure.reason + "; " +
              (failure.kind == rcbc::serve::ListenFailure::Kind::kNotNumeric ? notNumeric : notBound);
  }
  return fd;
}

// Command chooses how sessions are started: confined in namespaces of their
// own unless the operator has turned them off by name.
std::optional<rcbc::serve::SessionCommand> Command(const Options& options, const std::string& exe,
                                                   const std::string& reward, std::string& problem) {
  if (!options.namespaces) return rcbc::serve::PlainCommand(exe, reward);
  if (rcbc::serve::IsDynamicExecutable(exe)) {
    problem = "the service executable " + exe + " is linked dynamically, and a session's root "
              "holds nothing but the executable: build it static (RCBC_STATIC=ON, the default), "
              "or run with --no-namespaces";
    return std::nullopt;
  }
  return rcbc::serve::NamespacedCommand(exe, reward);
}

// PrepareSessionsWithoutNamespaces makes the Landlock ruleset every session
// enters (|landlock|, named in |launch|) and, under a root front, the pool of
// uids sessions take; |sessionUids| says which for the start line. false,
// with |problem| set, if either cannot be had.
bool PrepareSessionsWithoutNamespaces(const Options& options, const std::string& exe, const std::string& reward,
                                      rcbc::serve::Launch& launch, rcbc::serve::sandbox::SessionLandlock& landlock,
                                      std::string& sessionUids, std::string& problem) {
  if (!rcbc::serve::sandbox::MakeSessionLandlock(exe, rcbc::serve::IsDynamicExecutable(exe), reward, landlock,
                                                  problem)) {
    return false;
  }
  launch.landlock = landlock.ruleset;
  if (geteuid() != 0) {
    sessionUids = "the front's own (" + std::to_string(geteuid()) + ")";
    return true;
  }
  const std::uint32_t first = options.sessionUidFirst;
  const std::uint32_t last = options.sessionUidLast;
  const std::uint64_t count = std::uint64_t{last} - first + 1;
  const std::string range = "--session-uids " + std::to_string(first) + "-" + std::to_string(last);
  // A session holds its uid until its process is reaped: every live game
  // and every game in teardown, each with the reserved addresses'
  // kReservedSlots beyond its cap.
  const std::size_t reserved = 2 * rcbc::serve::kReservedSlots;
  const std::uint64_t needed = std::uint64_t{options.maxSessions} + options.maxTeardown + reserved;
  if (count < needed) {
    problem = range + " gives " + std::to_string(count) + " uids, and --max-sessions " +
              std::to_string(options.maxSessions) + " with --max-teardown " + std::to_string(options.maxTeardown) +
              " needs " + std::to_string(needed) + " (" + std::to_string(reserved) +
              " more for the reserved addresses): widen --session-uids or lower --max-sessions or --max-teardown";
    return false;
  }
  // A root front's server and its namespaced sessions are 65533 and 65534
  // outside: never shared with a session of another front.
  if (first <= 65534 && last >= 65533) {
    problem = range + " holds 65533 or 65534, which other fronts' servers and sessions run as: "
              "give --session-uids a range without them";
    return false;
  }
  if (!rcbc::serve::sandbox::IdsMapped("uid_map", first, last) ||
      !rcbc::serve::sandbox::IdsMapped("gid_map", first, last)) {
    problem = range + " is not mapped in the front's user namespace (a container's, whose "
              "/proc/self/uid_map and gid_map say which ids exist): give --session-uids a range "
              "both map, or run the front as an unprivileged user, whose own ids sessions then use";
    return false;
  }
  rcbc::serve::UseSessionIds({first, static_cast<std::uint32_t>(count)});
  sessionUids = std::to_string(first) + "-" + std::to_string(last);
  return true;
}

// ReopenOnHangup reopens the log file on each SIGHUP (logrotate's
// postrotate, or a closed terminal), read from a signalfd of its own on the
// loop; the Server reads the other signals from its own.
bool ReopenOnHangup(rcbc::serve::EventLoop& loop, rcbc::serve::Log& log, std::string& problem) {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  const int fd = signalfd(-1, &hangup, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    problem = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  loop.Watch(fd, EPOLLIN,
             [fd, &log, repeated = rcbc::serve::RepeatedSignals(rcbc::serve::SupervisorPid())](
                 std::uint32_t) mutable {
    signalfd_siginfo info{};
    bool hungUp = false;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (!repeated.IsCopy(info, rcbc::serve::RepeatedSignals::Clock::now())) hungUp = true;
    }
    if (hungUp) log.Reopen();
  });
  return true;  // open until the process ends
}

// WatchDifficultyFile hands |server| each new reading of the difficulty
// file: from the supervisor, which reads it, where the server may open no
// file; read on the loop's own timer where the server serves alone.
void WatchDifficultyFile(rcbc::serve::EventLoop& loop, rcbc::serve::Server& server, const Options& options) {
  if (!options.namespaces) {
    loop.After(rcbc::serve::kDifficultyFilePoll, [&loop, &server, &options] {
      server.DifficultyFileRead(rcbc::serve::ReadDifficultyFile(options.powDifficultyFile));
      WatchDifficultyFile(loop, server, options);
    });
    return;
  }
  const int channel = rcbc::serve::DifficultyChannel();
  loop.Watch(channel, EPOLLIN, [channel, &server](std::uint32_t) {
    std::array<char, sizeof(std::int32_t) + rcbc::serve::kDifficultyFileBytes> message{};
    std::int32_t error = 0;
    ssize_t n = 0;
    while ((n = recv(channel, message.data(), message.size(), MSG_DONTWAIT)) >= static_cast<ssize_t>(sizeof error)) {
      std::memcpy(&error, message.data(), sizeof error);
      rcbc::serve::DifficultyFileText read{error, ""};
      if (error == 0) read.text.assign(message.data() + sizeof error, static_cast<std::size_t>(n) - sizeof error);
      server.DifficultyFileRead(read);
    }
  });
}

// ---- The steps of Serve, in order.

// Checked is what the checks before anything starts found: the service, its
// reward file and the proof of work's settings.
struct Checked {
  std::string exe;
  std::string reward;
  std::optional<rcbc::serve::PowBypassKey> bypass;
  std::uint32_t powRounds = 0;
  std::optional<rcbc::serve::DifficultyFileText> firstReading;  // with --pow-difficulty-file
};

// Preflight checks that the front can serve as configured, before it
// starts anything: the service and its reward file, the proof of work's key
// and file, the open-files limit, and the ids sessions would run under.
std::optional<Checked> Preflight(const Options& options, std::string& problem) {
  Checked checked;
  std::optional<std::string> exe = rcbc::serve::ServiceExecutable(options.exe, problem);
  if (!exe) return std::nullopt;
  checked.exe = std::move(*exe);
  std::optional<std::string> reward = rcbc::serve::RewardFile(problem);
  if (!reward) return std::nullopt;
  checked.reward = std::move(*reward);
  if (!options.powBypassKey.empty()) {
    checked.bypass = rcbc::serve::PowBypassKey::LoadFile(options.powBypassKey, problem);
    if (!checked.bypass) {
      problem = "--pow-bypass-key " + options.powBypassKey + ": " + problem;
      return std::nullopt;
    }
  }
  checked.powRounds = options.powDifficulty;
  if (!options.powDifficultyFile.empty()) {
    checked.firstReading = rcbc::serve::ReadDifficultyFile(options.powDifficultyFile);
    const std::string why = rcbc::serve::Describe(*checked.firstReading, checked.powRounds);
    if (!why.empty()) {
      problem = "--pow-difficulty-file " + options.powDifficultyFile + ": " + why +
                "; write the rounds into it, e.g. echo 1500 > " + options.powDifficultyFile;
      return std::nullopt;
    }
  }
  if (!RaiseOpenFiles(options, problem)) return std::nullopt;
  ProtectFromOomKiller();
  if (!rcbc::serve::SessionsRunAsNobody(problem)) return std::nullopt;
  return checked;
}

// Setup is what the server is made with, and what the start line says of it.
struct Setup {
  rcbc::serve::ServerConfig config;
  std::string nestedUserNamespaces;  // what stops sessions making user namespaces, as logged
  rcbc::serve::sandbox::SessionLandlock landlock{0, -1, "off (namespaces)"};
  std::string sessionUids = "off (namespaces)";
  rcbc::serve::sandbox::SessionCgroups cgroups{"", "off (--no-cgroups)"};
  std::string sessionLimits;
};

// Configure turns the options and what Preflight found into the server's
// configuration. Without namespaces it makes each session's Landlock ruleset
// and, under a root front, the pool of uids; given a cgroup to divide, it
// moves the front's own processes into a child of it, before there is more
// than one, for each session to get a sibling (serve/sandbox/session_cgroups.h).
std::optional<Setup> Configure(const Options& options, const Checked& checked, std::string& problem) {
  const std::optional<rcbc::serve::SessionCommand> command = Command(options, checked.exe, checked.reward, problem);
  if (!command) return std::nullopt;
  Setup setup;
  setup.nestedUserNamespaces = command->nestedUserNamespaces;
  rcbc::serve::ServerConfig& config = setup.config;
  config.admission = {.maxSessions = options.maxSessions,
                      .maxPerSource = options.maxPerSource,
                      .maxPerNetwork = options.maxPerNetwork,
                      .ratePerMinute = options.ratePerSource,
                      .maxPending = options.maxPending,
                      .maxTeardown = options.maxTeardown};
  config.session = {options.idleTimeout, options.timeLimit, command->confinement,
                    command->signalsAsExitCodes};
  config.process.cpuSeconds = static_cast<std::uint64_t>(options.timeLimit.count());
  config.process.addressSpaceBytes = options.memoryLimitMib << 20;
  config.process.forbidProcesses = command->forbidProcesses;
  config.launch = command->launch;
  if (!options.namespaces && !PrepareSessionsWithoutNamespaces(options, checked.exe, checked.reward, config.launch,
                                                               setup.landlock, setup.sessionUids, problem)) {
    return std::nullopt;
  }
  config.powDifficulty = checked.powRounds;
  config.powDifficultyFile = checked.firstReading.has_value();
  config.powAuto = {options.powAutoMax, options.powAutoAbove, options.powAutoQuiet};
  config.powBypass = checked.bypass;
  config.powTimeout = options.powTimeout;
  config.reservedFor = options.reservedFor;
  config.proxies = options.proxies;
  if (!options.namespaces) {
    setup.cgroups.reason = "off (--no-namespaces)";
  } else if (options.cgroups) {
    setup.cgroups = rcbc::serve::sandbox::PrepareSessionCgroups();
  }
  config.process.cgroups = setup.cgroups.parent;
  setup.sessionLimits = setup.cgroups.parent.empty() ? "rlimits" : "rlimits,cgroup";
  return setup;
}

// HandleSignalsOnTheLoop blocks the signals the loop reads from signalfds,
// from here on (each child unblocks them again before it starts the
// service), and ignores SIGPIPE: a player's hang-up is an error return.
void HandleSignalsOnTheLoop() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  (void)sigprocmask(SIG_BLOCK, &handled, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
}

struct Listeners {
  int players = -1;
  int metrics = -1;  // -1: no --metrics
};

// OpenListeners makes the listeners, in the network the front was started in.
std::optional<Listeners> OpenListeners(const Options& options, std::string& problem) {
  Listeners listeners;
  listeners.players = ListenFor("cannot listen on", options.address, options.port, kBacklog,
                                "give --address as a numeric IPv4 or IPv6 address",
                                "choose another --port or --address, or stop what holds it", problem);
  if (listeners.players < 0) return std::nullopt;
  if (!options.metrics.empty()) {
    listeners.metrics = ListenFor("cannot serve metrics on", options.metricsAddress, options.metricsPort,
                                  rcbc::serve::MetricsServer::kBacklog, "check --metrics",
                                  "choose another --metrics address or port, or leave --metrics out", problem);
    if (listeners.metrics < 0) return std::nullopt;
  }
  return listeners;
}

// Confine has the server leave, under namespaces, the network it was started
// in for the one its sessions share, and fork the spawner of their inits
// while it has a single thread (the log's writer starts with the log); the
// process started stays outside as the supervisor. Then the server drops
// the privileges it no longer needs, before any other thread can keep them.
// It returns the supervisor's exit status, in the supervisor, or 1 once it
// has said what failed; std::nullopt in the server, which serves on.
std::optional<int> Confine(const Options& options, const Setup& setup, const Listeners& listeners) {
  std::string problem;
  if (options.namespaces) {
    const pid_t server = rcbc::serve::ForkServer(problem);
    if (server < 0) return Fail(problem);
    if (server > 0) {
      (void)close(listeners.players);
      if (listeners.metrics >= 0) (void)close(listeners.metrics);
      return rcbc::serve::Supervise(server, options.logPath, options.powDifficultyFile);
    }
    if (!rcbc::serve::sandbox::EnterSessionNetwork(rcbc::serve::AskSupervisorForIdMaps, problem)) {
      return Fail(problem + "; " + rcbc::serve::kNamespacesUnavailable + rcbc::serve::HostUserNamespaceSettings());
    }
    rcbc::serve::ReleaseSupervisor();
    if (!rcbc::serve::sandbox::StartInitSpawner(setup.config.launch, setup.config.process, problem)) {
      return Fail(problem);
    }
  }
  if (!rcbc::serve::sandbox::DropServerPrivileges(!options.namespaces, rcbc::serve::SupervisorPid(), problem)) {
    return Fail(problem);
  }
  return std::nullopt;
}

// ProbeProblem is the refusal for a failed start-up session: what failed,
// and the way out where its kind names one.
std::string ProbeProblem(const Options& options, const Setup& setup, const rcbc::serve::ProbeFailure& failure) {
  using Kind = rcbc::serve::ProbeFailure::Kind;
  switch (failure.kind) {
    case Kind::kSessionCgroup:
      return failure.problem + "; sessions cannot be given cgroups of their own under " + setup.cgroups.parent +
             ": run with --no-cgroups, or give the front a cgroup v2 of its own (deploy/README.md)";
    case Kind::kConfinement:
      // A confinement step that failed says which; what it means is that
      // the namespaces cannot be made here, and the operator has two ways out.
      if (!options.namespaces) return failure.problem;
      return failure.problem + "; " + rcbc::serve::kNamespacesUnavailable + rcbc::serve::HostUserNamespaceSettings();
    case Kind::kRewardDenied:
      // A front that may map other ids (root) runs sessions as 65534
      // outside too, who may not read what the front can; without
      // namespaces, under ids of their own.
      if (!options.namespaces) {
        return failure.problem + "; sessions run under uids and gids of their own (--session-uids): make "
               "the reward file readable by any user (chmod o+r) and its folders searchable, or run "
               "the front as an unprivileged user, whose own ids sessions then use";
      }
      return failure.problem + "; sessions run as uid and gid 65534: make the reward file readable "
             "by them (chmod o+r, or chgrp 65534 and chmod g+r; without namespaces its "
             "folders searchable too), or run the front as an unprivileged user, whose own "
             "ids sessions then use";
    case Kind::kOther:
      break;
  }
  return failure.problem;
}

// OpenLogAndProbe opens the log (confining, the supervisor opens the file:
// the server may not) and plays one session as every session will be played.
bool OpenLogAndProbe(const Options& options, const Setup& setup, rcbc::serve::Log& log, std::string& problem) {
  const auto openLog = options.namespaces ? rcbc::serve::LineWriter::OpenFile(rcbc::serve::OpenLogAgain)
                                          : rcbc::serve::LineWriter::OpenFile();
  if (!log.Open(options.logPath, problem, openLog)) return false;
  if (const auto failure = rcbc::serve::ProbeService(setup.config.launch, setup.config.process)) {
    problem = ProbeProblem(options, setup, *failure);
    return false;
  }
  return true;
}

// Harden opens what libc and the metrics would otherwise open later (the
// time zone, read the first time a time is formatted, even in UTC; /proc's
// files), puts the server out of its sessions' reach and installs its
// system-call filter: after this it serves and opens nothing.
bool Harden(const Options& options, std::string& problem) {
  tzset();
  rcbc::serve::OpenProcessFiles();
  if (!rcbc::serve::sandbox::KeepOutOfReach(problem)) return false;
  return options.namespaces ? rcbc::serve::sandbox::InstallServerFilter(problem)
                            : rcbc::serve::sandbox::InstallSpawningServerFilter(problem);
}

// StartLine is the log's record of the settings in force.
JsonLine StartLine(const Options& options, const Checked& checked, const Setup& setup, std::uint32_t powRounds) {
  JsonLine line("start");
  line.Add("pid", static_cast<std::int64_t>(getpid()))
      .Add("address", options.address)
      .Add("port", static_cast<int>(options.port))
      .Add("exe", checked.exe)
      .Add("confinement", setup.config.session.confinement)
      .Add("nested_user_namespaces", setup.nestedUserNamespaces)
      .Add("session_uids", setup.sessionUids)
      .Add("session_landlock", setup.landlock.text)
      .Add("max_sessions", static_cast<std::uint64_t>(options.maxSessions))
      .Add("max_per_source", static_cast<std::uint64_t>(options.maxPerSource))
      .Add("max_per_network", static_cast<std::uint64_t>(options.maxPerNetwork))
      .Add("rate_per_source", static_cast<std::uint64_t>(options.ratePerSource))
      .Add("max_pending", static_cast<std::uint64_t>(options.maxPending))
      .Add("max_teardown", static_cast<std::uint64_t>(options.maxTeardown))
      .Add("idle_timeout", static_cast<std::int64_t>(options.idleTimeout.count()))
      .Add("time_limit", static_cast<std::int64_t>(options.timeLimit.count()))
      .Add("memory_limit_mib", options.memoryLimitMib)
      .Add("session_limits", setup.sessionLimits)
      .Add("session_cgroups", setup.cgroups.parent.empty() ? setup.cgroups.reason : setup.cgroups.parent)
      .Add("pow_difficulty", static_cast<std::uint64_t>(powRounds))
      .Add("pow_difficulty_file", options.powDifficultyFile.empty() ? "off" : options.powDifficultyFile)
      .Add("pow_auto", options.powAutoMax == 0
                           ? std::string("off")
                           : "max " + std::to_string(options.powAutoMax) + ", above " +
                                 std::to_string(options.powAutoAbove) + ", quiet " +
                                 std::to_string(options.powAutoQuiet.count()) + " s")
      .Add("pow_bypass_key", checked.bypass ? checked.bypass->Describe() : "off")
      .Add("pow_timeout", static_cast<std::int64_t>(options.powTimeout.count()))
      .Add("reserved_for", options.reservedText)
      .Add("proxy_from", options.proxyFrom.empty() ? "off" : options.proxyFrom)
      .Add("metrics", options.metrics.empty() ? "off" : options.metrics);
  return line;
}

// Run serves on the loop until the drain has ended: the log's start line
// once the server is hardened, its stop line at the end.
int Run(const Options& options, const Checked& checked, const Setup& setup, const Listeners& listeners,
        rcbc::serve::Log& log) {
  std::string problem;
  rcbc::serve::EventLoop loop;
  if (!loop.Init(problem)) return Fail(problem);
  if (!ReopenOnHangup(loop, log, problem)) return Fail(problem);
  rcbc::serve::Observer observer(log, loop);
  observer.SetLimits(options.maxSessions, options.maxPending, options.maxTeardown);
  observer.SetConfinement(setup.config.session.confinement, setup.sessionLimits);
  rcbc::serve::Server server(loop, observer, setup.config);
  if (checked.firstReading) {
    server.DifficultyFileRead(*checked.firstReading);
    WatchDifficultyFile(loop, server, options);
  }
  std::unique_ptr<rcbc::serve::MetricsServer> metrics;
  if (listeners.metrics >= 0) {
    metrics = std::make_unique<rcbc::serve::MetricsServer>(loop, [&observer] { return observer.MetricsText(); });
    metrics->Start(listeners.metrics);
  }
  if (!server.Start(listeners.players, problem)) return Fail(problem);
  if (!Harden(options, problem)) return Fail(problem);
  log.Write(StartLine(options, checked, setup, server.PowRounds()));
  loop.Run();
  observer.Flush();  // refusals of the last second
  log.Write(JsonLine("stop")
                .Add("reason", server.StopReason())
                .Add("sessions", server.Sessions())
                .Add("refused", server.Refused()));
  if (server.SpawnerEnded()) {
    return Fail("the spawner of confined sessions ended, so no game could start; the front "
                "drained and stopped: start it again");
  }
  return 0;
}

int Serve(const Options& options) {
  std::string problem;
  const std::optional<Checked> checked = Preflight(options, problem);
  if (!checked) return Fail(problem);
  const std::optional<Setup> setup = Configure(options, *checked, problem);
  if (!setup) return Fail(problem);
  HandleSignalsOnTheLoop();
  const std::optional<Listeners> listeners = OpenListeners(options, problem);
  if (!listeners) return Fail(problem);
  if (const std::optional<int> status = Confine(options, *setup, *listeners)) return *status;
  rcbc::serve::Log log;
  if (!OpenLogAndProbe(options, *setup, log, problem)) return Fail(problem);
  return Run(options, *checked, *setup, *listeners, log);
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  std::string problem;
  const std::optional<Options> options =
      rcbc::serve::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), problem);
  if (!options) {
    (void)std::fprintf(stderr, "rcbc-serve: %s (see rcbc-serve --help)\n", problem.c_str());
    return 2;
  }
  if (options->help) {
    (void)std::fputs(rcbc::serve::Usage().c_str(), stdout);
    return 0;
  }
  return Serve(*options);
}
