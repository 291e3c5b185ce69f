/*
 * Checks the front's system-call filters by trying calls under them and looking at how the process
 * ends. RunFiltered forks a child, which installs one filter, runs a small body and exits with its
 * result, while the parent collects the wait status. The fork is needed because a seccomp filter
 * cannot be taken off again, so the test process itself stays unfiltered and cases do not affect
 * one another. One table of cases expects a death by signal or a clean exit; the other expects an
 * errno carried out as the exit status.
 */
#include "serve/sandbox/filters/front_filters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "serve/admission/pow_difficulty.h"
#include "serve/sandbox/filters/session_filter.h"

namespace rcbc::serve::sandbox {
namespace {

using Installer = bool (*)(std::string&);

// Runs |body| in a child under |install|'s filter and gives its wait status;
// the child exits with |body|'s result.
int RunFiltered(Installer install, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string problem;
    // 100 is none of the results the tables expect (0, EPERM 1, EINVAL 22, ENOSYS 38), so a filter
    // that fails to install cannot pass for one that works.
    if (!install(problem)) _exit(100);
    // Only the low 8 bits of the result reach the parent: a body returning -1 shows up as 255. The
    // errnos expected here are small enough to arrive whole.
    syscall(SYS_exit_group, body());  // no atexit handlers: not the processes' calls
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// The spawner's filter where sessions have cgroups, and where they have
// none, with a key (front_filters.h).
bool InstallCgroupSpawnerFilter(std::string& problem) { return InstallSpawnerFilter({}, problem); }
// Both halves, 0x01234567 and 0x89abcdef, are non-zero and distinctive, since KeyInHeap looks for
// each by itself and a zero half would match any cleared memory.
constexpr SpawnerFilterKey kKey{true, 0x0123456789abcdef};
bool InstallKeyedSpawnerFilter(std::string& problem) { return InstallSpawnerFilter(kKey, problem); }
// A session without namespaces, started before the spawning server's filter
// is on (the start-up probe's) and after it.
bool InstallSessionAlone(std::string&) { return InstallSessionFilterWithoutNamespaces(); }
bool InstallSessionUnderTheServer(std::string& problem) {
  // The order matters: the session's filter has to install while the server's is already in force.
  // Seccomp filters stack, and the strictest answer wins, so the body meets both.
  return InstallSpawningServerFilter(problem) && InstallSessionFilterWithoutNamespaces();
}

// Clone makes a child with |flags| and |key| as the argument the spawner's
// clones carry it in, and waits for it; 0, or the errno.
int Clone(unsigned long flags, std::uint64_t key) {
  // The raw call is used to put the key in the fifth argument, which the kernel ignores without
  // flags such as CLONE_SETTLS or CLONE_CHILD_SETTID. A zero stack lets the child go on with a
  // copy of the parent's, as after fork, and SIGCHLD lets a plain waitpid collect it.
  const long child = syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, key);
  if (child == 0) syscall(SYS_exit_group, 0);
  // When clone fails, the && skips waitpid, so errno is still clone's own: a refused CLONE_NEWUSER
  // gives -1 and comes back as EPERM.
  return child > 0 && waitpid(static_cast<pid_t>(child), nullptr, 0) == child ? 0 : errno;
}

// KeyInHeap tells whether either half of kKey is anywhere in the heap,
// where the spawner's filter was built: what each init would copy. A heap it
// cannot find or read whole counts as holding the key, so that it never
// passes by scanning nothing.
bool KeyInHeap() {
  std::ifstream maps("/proc/self/maps");
  bool scanned = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("[heap]") == std::string::npos) continue;
    // Parsing stops at the first character that is not a hex digit. A line starting "5000-7000
    // rw-p" gives start 0x5000, then end 0x7000 from the text after the dash, and a buffer of
    // 0x2000 bytes.
    const std::uint64_t start = std::stoull(line, nullptr, 16);
    const std::uint64_t end = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    std::string heap(end - start, '\0');
    std::ifstream memory("/proc/self/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(start));
    memory.read(heap.data(), static_cast<std::streamsize>(heap.size()));
    // Leaving before scanned is set makes a short read of the only heap region end in true, the
    // failing answer.
    if (memory.gcount() != static_cast<std::streamsize>(heap.size())) break;
    scanned = true;
    // The halves are searched separately because seccomp's BPF works on 32-bit words, so a filter
    // holds a 64-bit key as two constants in different instructions. Looking for the eight bytes
    // together would miss them. The search tries every byte offset, so alignment does not matter.
    for (const auto half : {static_cast<std::uint32_t>(kKey.key), static_cast<std::uint32_t>(kKey.key >> 32)}) {
      if (heap.find(std::string_view(reinterpret_cast<const char*>(&half), sizeof half)) != std::string::npos) {
        return true;
      }
    }
  }
  return !scanned;
}

bool KilledBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
// Success becomes 0 whatever the call returned, so a new descriptor such as 3 is not mistaken for
// error 3.
int Errno(long result) { return result < 0 ? errno : 0; }

class FrontFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running; without filters, the calls expected
    // to be killed would simply go through.
    if (!kFrontFiltersBuiltIn) GTEST_SKIP() << "this build leaves the filters out";
  }
};

// The signal tells the outcomes apart: SIGSYS means the filter killed the process, while SIGABRT
// means that abort got through all the calls it makes. A forbidden call that merely returns an
// error fails its case, because the child then exits instead of dying.
TEST_F(FrontFiltersTest, TheAllowlistsKillWhatTheyDoNotListAndLetAnAbortBeOne) {
  const struct {
    const char* what;
    Installer install;
    std::function<int()> body;
    int signal;  // 0: ends normally
  } cases[] = {
      {"server: an abort", InstallServerFilter, [] { std::abort(); return 0; }, SIGABRT},
      {"supervisor: an abort", InstallSupervisorFilter, [] { std::abort(); return 0; }, SIGABRT},
      {"server: execve", InstallServerFilter,
       [] { return static_cast<int>(syscall(SYS_execve, "/bin/true", nullptr, nullptr)); }, SIGSYS},
      {"server: a new process", InstallServerFilter,
       [] { return static_cast<int>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }, SIGSYS},
      {"server: opening a file", InstallServerFilter, [] { return open("/etc/hostname", O_RDONLY); }, SIGSYS},
      {"server: a new socket", InstallServerFilter, [] { return socket(AF_INET, SOCK_STREAM, 0); }, SIGSYS},
      {"server: ptrace", InstallServerFilter,
       [] { return static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, SIGSYS},
      {"server: an ioctl of another kind", InstallServerFilter,
       [] { return ioctl(0, TIOCSTI, "x"); }, SIGSYS},
      {"server: a socket pair of another family", InstallServerFilter,
       [] { int fds[2]; return socketpair(AF_INET, SOCK_STREAM, 0, fds); }, SIGSYS},
      {"server: executable memory", InstallServerFilter,
       [] { return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                   MAP_FAILED; }, SIGSYS},
      {"server: its own calls", InstallServerFilter,
       [] {
         int fds[2];
         // Different results, 1 here and 2 below, show in the failure message which step went
         // wrong.
         if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 1;
         int count = 0;
         if (ioctl(fds[0], FIONREAD, &count) != 0) return 2;
         // The bitwise | runs both closes, and the result is 0 only if both succeed.
         return close(fds[0]) | close(fds[1]);
       }, 0},
      {"supervisor: a new socket", InstallSupervisorFilter, [] { return socket(AF_UNIX, SOCK_STREAM, 0); }, SIGSYS},
      {"supervisor: reading a file", InstallSupervisorFilter, [] { return open("/etc/hostname", O_RDONLY); }, SIGSYS},
      {"supervisor: kill", InstallSupervisorFilter, [] { return kill(getppid(), 0); }, SIGSYS},
      {"supervisor: the difficulty file, to read", InstallSupervisorFilter,
       [] { return ReadDifficultyFile("/etc/hostname").error; }, 0},
      {"supervisor: the difficulty file, to write", InstallSupervisorFilter,
       [] { return open("/dev/null", kDifficultyFileFlags | O_WRONLY); }, SIGSYS},
  };
  for (const auto& c : cases) {
    const int status = RunFiltered(c.install, c.body);
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    } else {
      EXPECT_TRUE(KilledBy(status, c.signal)) << c.what << ": " << status;
    }
  }
}

// A filter that kills where it should refuse fails here, because the child must exit normally. For
// clone3, EINVAL shows that the call reached the kernel, and ENOSYS that the filter answered. The
// namespace made with the key needs a host that lets the test's user create user namespaces.
TEST_F(FrontFiltersTest, TheSpawningFiltersRefuseWhatNoSessionMayDoAndLeaveTheRestToIt) {
  // Inherited by every session, they answer with an error rather than kill,
  // as the session's own filter does.
  const struct {
    const char* what;
    Installer install;
    std::function<int()> body;
    int error;
  } cases[] = {
      {"spawner: a new socket", InstallCgroupSpawnerFilter, [] { return Errno(socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
      {"spawner: io_uring", InstallCgroupSpawnerFilter, [] { return Errno(syscall(SYS_io_uring_setup, 1, nullptr)); }, EPERM},
      {"spawner: ptrace", InstallCgroupSpawnerFilter,
       [] { return Errno(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM},
      // The spawner clones inits into their cgroups; the kernel itself
      // refuses these arguments. A session's remainder answers ENOSYS.
      {"spawner: clone3", InstallCgroupSpawnerFilter, [] { return Errno(syscall(SYS_clone3, nullptr, 0)); }, EINVAL},
      {"spawning server: clone3", InstallSpawningServerFilter,
       [] { return Errno(syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
      {"spawner: a new process", InstallCgroupSpawnerFilter,
       [] {
         // This fork asks for no namespace, and the grandchild inherits the filter, so its own
         // exit is tried under it too.
         const pid_t child = fork();
         if (child == 0) _exit(0);
         return child > 0 && waitpid(child, nullptr, 0) == child ? 0 : errno;
       }, 0},
      {"keyed spawner: a new namespace", InstallKeyedSpawnerFilter, [] { return Clone(CLONE_NEWUSER, 0); }, EPERM},
      {"keyed spawner: a new namespace with the key", InstallKeyedSpawnerFilter,
       [] { return Clone(CLONE_NEWUSER, kKey.key); }, 0},
      {"keyed spawner: unshare", InstallKeyedSpawnerFilter, [] { return Errno(unshare(CLONE_NEWUTS)); }, EPERM},
      {"keyed spawner: no copy of the key left in the heap", InstallKeyedSpawnerFilter,
       [] { return KeyInHeap() ? 1 : 0; }, 0},
      {"keyed spawner: clone3", InstallKeyedSpawnerFilter, [] { return Errno(syscall(SYS_clone3, nullptr, 0)); },
       ENOSYS},
      {"keyed spawner: a mount", InstallKeyedSpawnerFilter,
       [] { return Errno(mount("none", "/", nullptr, MS_REMOUNT, nullptr)); }, EPERM},
      {"spawning server: a socket pair", InstallSpawningServerFilter,
       [] { int fds[2]; return Errno(socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }, 0},
      {"spawning server: a new namespace", InstallSpawningServerFilter,
       [] { return Errno(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); }, EPERM},
      {"spawning server: a mount", InstallSpawningServerFilter,
       [] { return Errno(mount("none", "/", nullptr, MS_REMOUNT, nullptr)); }, EPERM},
      {"session alone: io_uring", InstallSessionAlone, [] { return Errno(syscall(SYS_io_uring_setup, 1, nullptr)); },
       EPERM},
      {"session alone: ptrace", InstallSessionAlone, [] { return Errno(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); },
       EPERM},
      {"session alone: kill(-1)", InstallSessionAlone, [] { return Errno(kill(-1, 0)); }, EPERM},
      {"session under the server: io_uring", InstallSessionUnderTheServer,
       [] { return Errno(syscall(SYS_io_uring_setup, 1, nullptr)); }, EPERM},
      {"session under the server: kill(-1)", InstallSessionUnderTheServer, [] { return Errno(kill(-1, 0)); }, EPERM},
  };
  for (const auto& c : cases) {
    const int status = RunFiltered(c.install, c.body);
    // An expected 0 means the call went through; for the heap case it means no key was found, as a
    // find exits with 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.error) << c.what << ": " << status;
  }
}

}  // namespace
}  // namespace rcbc::serve::sandbox
