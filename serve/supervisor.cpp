#include "serve/supervisor.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace rcbc::serve {

pid_t ForkServer(std::string& problem) {
  const pid_t supervisor = getpid();
  const pid_t server = fork();
  if (server < 0) {
    problem = std::string("cannot start the serving process: fork: ") + std::strerror(errno);
    return -1;
  }
  if (server > 0) return server;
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

int Supervise(pid_t server) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  for (;;) {
    const int sig = sigwaitinfo(&handled, nullptr);
    if (sig < 0) continue;  // EINTR
    if (sig != SIGCHLD) {
      (void)kill(server, sig);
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
