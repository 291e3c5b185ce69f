#include "challenge/syscall_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

namespace rcbc {
namespace {

// RunConfined runs |body| in a child process after ConfineSession and gives
// the child's wait status; the child exits 0 if |body| returns.
int RunConfined(int eventsFd, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string problem;
    if (!ConfineSession(eventsFd, problem)) _exit(3);
    body();
    syscall(SYS_exit_group, 0);  // No atexit handlers: they are not a session's calls.
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

class SyscallFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kSyscallFilterBuiltIn) GTEST_SKIP() << "this build leaves the filter out";
  }
};

TEST_F(SyscallFilterTest, ASessionsOwnCallsAreAllowed) {
  int events[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, events), 0);
  const int status = RunConfined(events[1], [&] {
    char byte = 0;
    (void)!read(0, &byte, 0);
    (void)!write(1, "", 0);
    (void)send(events[1], "query", 5, MSG_NOSIGNAL);
    void* block = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    block = mremap(block, 1 << 20, 4 << 20, MREMAP_MAYMOVE);
    munmap(block, 4 << 20);
    (void)shutdown(1, SHUT_WR);  // not a socket here: refused, but allowed to ask
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char message[8] = {};
  EXPECT_EQ(recv(events[0], message, sizeof message, MSG_DONTWAIT), 5);
  close(events[0]);
  close(events[1]);
}

TEST_F(SyscallFilterTest, AnyOtherCallEndsTheProcessWithSigsys) {
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"open a file", [] { (void)open("/etc/hostname", O_RDONLY); }},
      {"make a socket", [] { (void)socket(AF_INET, SOCK_STREAM, 0); }},
      {"start a process", [] { (void)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
      {"run a program", [] { (void)syscall(SYS_execve, "/bin/true", nullptr, nullptr); }},
      {"write to another descriptor", [] { (void)!write(3, "x", 1); }},
      {"read another descriptor", [] { char c; (void)!read(1, &c, 1); }},
      {"map executable memory",
       [] { (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
      {"make memory executable", [] { (void)syscall(SYS_mprotect, nullptr, 0, PROT_EXEC); }},
      {"stat a path", [] { struct stat s {}; (void)stat("/", &s); }},
      // fstatat with AT_EMPTY_PATH still takes a path, and uses it when it
      // is not empty.
      {"stat a path as if an open descriptor",
       [] { struct stat s {}; (void)fstatat(AT_FDCWD, "/etc/shadow", &s, AT_EMPTY_PATH); }},
      {"stat an open descriptor", [] { struct stat s {}; (void)fstat(1, &s); }},
      {"signal another process", [] { (void)kill(getppid(), SIGABRT); }},
      {"send itself another signal", [] { (void)raise(SIGUSR1); }},
      {"block signals", [] {
         sigset_t all;
         sigfillset(&all);
         (void)sigprocmask(SIG_BLOCK, &all, nullptr);
       }},
      {"send without an events socket", [] { (void)send(1, "x", 1, 0); }},
      {"get its user id", [] { (void)syscall(SYS_getuid); }},
      {"return from a signal it never handled", [] { (void)syscall(SYS_rt_sigreturn); }},
  };
  for (const auto& c : cases) {
    const int status = RunConfined(-1, c.call);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << c.what << ": " << status;
  }
}

TEST_F(SyscallFilterTest, AnAbortDiesBySigabrtNotByTheFilter) {
  // SIGABRT keeps its default action here, as the service makes sure at start.
  const int status = RunConfined(-1, [] { std::abort(); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

TEST_F(SyscallFilterTest, SigabrtReachesNoOtherProcess) {
  const pid_t other = fork();
  if (other == 0) {
    pause();
    _exit(0);
  }
  const int status = RunConfined(-1, [other] { (void)syscall(SYS_tgkill, other, other, SIGABRT); });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
  kill(other, SIGKILL);
  int otherStatus = 0;
  ASSERT_EQ(waitpid(other, &otherStatus, 0), other);
  EXPECT_EQ(WTERMSIG(otherStatus), SIGKILL) << "the confined process reached another";
}

}  // namespace
}  // namespace rcbc
