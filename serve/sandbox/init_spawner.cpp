#include "serve/sandbox/init_spawner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "serve/sandbox/spawner/child_steps.h"
#include "serve/sandbox/spawner/protocol.h"

namespace rcbc::serve::sandbox {
namespace {

// The server's end of the socket to the spawner, and the spawner's pid; -1
// until it is started.
int spawner = -1;
pid_t spawnerPid = -1;
bool sessionCgroups = false;  // the spawner's sessions have cgroups

bool Send(int socket, const std::array<int, kChannels>& fds) {
  Request request;
  cmsghdr* header = CMSG_FIRSTHDR(&request.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * kChannels);
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * kChannels);
  return sendmsg(socket, &request.message, MSG_NOSIGNAL) == sizeof request.body;
}

// SpawnerPath is the spawner's executable, beside this one, or empty with
// |problem| set if it is not there.
std::string SpawnerPath(std::string& problem) {
  std::array<char, PATH_MAX> self{};
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  const std::string own(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string path = own.substr(0, own.rfind('/') + 1) + kSpawnerName;
  if (n <= 0 || access(path.c_str(), X_OK) != 0) {
    problem = "the session spawner " + path + " is missing or not executable (" +
              std::strerror(errno) + "); it is built and installed beside rcbc-serve: build it "
              "with scripts/setup.sh --service-only, or copy it there";
    return {};
  }
  return path;
}

// SpawnerArguments is the spawner's command line (spawner/protocol.h).
std::vector<std::string> SpawnerArguments(const std::string& path, pid_t server, const Launch& launch,
                                          const ProcessLimits& limits) {
  std::vector<std::string> words{path,
                                 std::to_string(server),
                                 std::to_string(limits.cpuSeconds),
                                 std::to_string(limits.addressSpaceBytes),
                                 std::to_string(limits.openFiles),
                                 limits.forbidProcesses ? "1" : "0",
                                 limits.cgroups.empty() ? kNoCgroups : limits.cgroups,
                                 std::to_string(limits.addressSpaceBytes),
                                 std::to_string(SessionProcesses(limits)),
                                 launch.root->exe,
                                 launch.root->rewardFile,
                                 std::to_string(launch.argv.size())};
  words.insert(words.end(), launch.argv.begin(), launch.argv.end());
  words.insert(words.end(), launch.env.begin(), launch.env.end());
  return words;
}

}  // namespace

bool StartInitSpawner(const Launch& launch, const ProcessLimits& limits, std::string& problem) {
  const std::string path = SpawnerPath(problem);
  if (path.empty()) return false;
  const pid_t server = getpid();
  const std::vector<std::string> words = SpawnerArguments(path, server, launch, limits);
  const std::vector<char*> argv = ExecPointers(words);
  std::array<int, 2> ends{-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    problem = std::string("cannot start the session spawner: socketpair: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    problem = std::string("cannot start the session spawner: fork: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pid > 0) {
    close(ends[1]);
    spawner = ends[0];
    spawnerPid = pid;
    sessionCgroups = !limits.cgroups.empty();
    return true;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server) _exit(1);
  // Nothing of the server's but the standard streams stays open there; the
  // signals the server reads from its loop stay blocked, as the spawner
  // waits for nothing but its socket, and each init blocks every one.
  if (dup2(ends[1], kSocketFd) != kSocketFd) _exit(1);
  (void)close_range(kSocketFd + 1, ~0U, 0);
  // No environment of the server's. libc's restartable sequences stay off:
  // the kernel writes their area, in a page each init shares until it
  // ends, whenever the spawner is scheduled, and so copies that page for
  // it; the spawner needs none.
  static char noSequences[] = "GLIBC_TUNABLES=glibc.pthread.rseq=0";
  const std::array<char*, 2> environment{noSequences, nullptr};
  execve(argv[0], argv.data(), environment.data());
  Die("start the session spawner");
}

pid_t SpawnerPid() { return spawnerPid; }

pid_t SpawnInit(int in, int out, int err, int events, std::string& problem) {
  Answer answer{};
  if (spawner < 0 || !Send(spawner, {in, out, err, events}) ||
      recv(spawner, &answer, sizeof answer, 0) != sizeof answer) {
    problem = std::string(kCannotConfine) + ": the session spawner has ended";
    return -1;
  }
  if (answer.started) return answer.pid;
  answer.problem.back() = '\0';
  problem = answer.problem.data();
  if (answer.pid > 0) {
    (void)waitpid(answer.pid, nullptr, 0);
    InitReaped(answer.pid);
  }
  return -1;
}

void InitReaped(pid_t init) {
  if (spawner < 0 || !sessionCgroups) return;
  const Message ended{kEnded, init};
  // The spawner reads every message in turn; if it has ended, the server
  // learns it from its end and drains.
  (void)send(spawner, &ended, sizeof ended, MSG_NOSIGNAL);
}

}  // namespace rcbc::serve::sandbox
