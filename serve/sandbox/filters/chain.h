#ifndef RCBC_SERVE_SANDBOX_FILTERS_CHAIN_H_
#define RCBC_SERVE_SANDBOX_FILTERS_CHAIN_H_

#include <linux/filter.h>

#include <string>
#include <vector>

#include "serve/sandbox/filters/groups.h"

// A seccomp program made from a policy (groups.h) as one comparison
// after another, for the front's own processes (front_filters.h): the
// architecture, the numbers above kNewestCall (arch.h), x32's among
// them, then each row the policy writes, in order, the first that matches
// deciding. (A session's filter, attached once per session, is searched as a
// tree instead: session_filter.cpp.)
namespace rcbc::serve::sandbox {

// BuildFilter gives |policy|'s program; empty if it is too long for the
// jumps, or if a row names the caller's own id, which only a session's own
// filter knows.
std::vector<sock_filter> BuildFilter(const Policy& policy);

// InstallFilter sets no_new_privs and installs |policy|'s program, on every
// thread of the process if |allThreads|, and wipes its copy of the program
// (which may hold a key: front_filters.h); false, with |problem| set, if the
// kernel refuses.
bool InstallFilter(const Policy& policy, bool allThreads, std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTERS_CHAIN_H_
