#include "challenge/syscall_filter.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef RCBC_SYSCALL_FILTER
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>

#include "challenge/syscall_allowlist.h"
// The allowlist compiled for this architecture at build time, by
// challenge/syscall_filter_generator.cpp.
#include "syscall_filter_bpf.h"
#endif

namespace rcbc {
namespace {

#ifdef RCBC_SYSCALL_FILTER

// Install fills the run-time values into a copy of |program| and installs it.
template <std::size_t N, std::size_t P>
bool Install(const std::array<sock_filter, N>& program,
             const std::array<generated::Patch, P>& patches, int eventsFd) {
  std::array<sock_filter, N> code = program;
  for (const generated::Patch& patch : patches) {
    code[patch.index].k = static_cast<std::uint32_t>(
        patch.source == allowlist::Source::kOwnPid ? getpid() : eventsFd);
  }
  sock_fprog filter{static_cast<unsigned short>(N), code.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

bool InstallFilter(int eventsFd, std::string& problem) {
  const bool installed = eventsFd >= 0
                             ? Install(generated::kFilterWithEvents,
                                       generated::kFilterWithEventsPatches, eventsFd)
                             : Install(generated::kFilter, generated::kFilterPatches, eventsFd);
  if (!installed) {
    problem = std::string("cannot install the system-call filter: ") + std::strerror(errno);
  }
  return installed;
}

#endif  // RCBC_SYSCALL_FILTER

}  // namespace

bool ConfineSession(int eventsFd, std::string& problem) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    problem = std::string("cannot drop privileges: ") + std::strerror(errno);
    return false;
  }
#ifdef RCBC_SYSCALL_FILTER
  return InstallFilter(eventsFd, problem);
#else
  (void)eventsFd;
  return true;
#endif
}

}  // namespace rcbc
