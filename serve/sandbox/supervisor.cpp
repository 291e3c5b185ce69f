#include "serve/sandbox/supervisor.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "serve/sandbox/child_steps.h"
#include "serve/sandbox/session_init.h"

namespace rcbc::serve {
namespace {

// The server's requests to the supervisor and its answers, before the
// server releases it: pipes, [0] the read end.
std::array<int, 2> requests{-1, -1};
std::array<int, 2> answers{-1, -1};
// An answer: empty for done, else the problem.
using Answer = std::array<char, 256>;
pid_t supervisorPid = -1;

// Writes the server's id maps at each request, until the server releases
// the supervisor (or has ended).
void AnswerRequests(pid_t server) {
  char request = 0;
  while (read(requests[0], &request, 1) == 1) {
    std::string problem;
    Answer answer{};
    if (!sandbox::MapOwnIdsAndNobody(server, geteuid(), getegid(), problem)) {
      (void)std::snprintf(answer.data(), answer.size(), "%s", problem.c_str());
    }
    if (write(answers[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
  }
  close(requests[0]);
  close(answers[1]);
}

}  // namespace

pid_t ForkServer(std::string& problem) {
  const pid_t supervisor = getpid();
  if (pipe2(requests.data(), O_CLOEXEC) != 0 || pipe2(answers.data(), O_CLOEXEC) != 0) {
    problem = std::string("cannot start the serving process: pipe2: ") + std::strerror(errno);
    return -1;
  }
  const pid_t server = fork();
  if (server < 0) {
    problem = std::string("cannot start the serving process: fork: ") + std::strerror(errno);
    return -1;
  }
  if (server > 0) {
    close(requests[1]);
    close(answers[0]);
    return server;
  }
  close(requests[0]);
  close(answers[1]);
  supervisorPid = supervisor;
  // A group of its own, so that a terminal's Ctrl-C, sent to the whole
  // foreground group, reaches it once, through the supervisor.
  (void)setpgid(0, 0);
  // A name of its own, so that `pkill -x rcbc-serve` (logrotate's SIGHUP)
  // signals the supervisor alone, which passes it on once.
  (void)prctl(PR_SET_NAME, "rcbc-server");
  // Dies with the supervisor; checked after, in case it died first.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) _exit(1);
  return 0;
}

pid_t SupervisorPid() { return supervisorPid; }

bool AskSupervisorForIdMaps(std::string& problem) {
  const char request = 'm';
  Answer answer{};
  if (write(requests[1], &request, 1) != 1 ||
      read(answers[0], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
    problem = std::string(sandbox::kCannotConfine) + ": the process started did not map the server's ids";
    return false;
  }
  answer.back() = '\0';
  problem = answer.data();
  return problem.empty();
}

void ReleaseSupervisor() {
  close(requests[1]);
  close(answers[0]);
}

int Supervise(pid_t server) {
  AnswerRequests(server);
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  for (;;) {
    siginfo_t info{};
    const int sig = sigwaitinfo(&handled, &info);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      // Naming the sender, so that the server can tell this copy from the
      // same sender's direct one (serve/mechanism/repeated_signals.h).
      (void)sigqueue(server, sig, sigval{.sival_int = info.si_pid});
      continue;
    }
    // As PID 1 of a container it is also every orphan's parent.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != server) continue;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      (void)std::fprintf(stderr, "rcbc-serve: the serving process ended by signal %d (%s)\n",
                         WTERMSIG(status), strsignal(WTERMSIG(status)));
      return 128 + WTERMSIG(status);
    }
  }
}

}  // namespace rcbc::serve
