#ifndef RCBC_SERVE_SANDBOX_FILTER_PROGRAM_H_
#define RCBC_SERVE_SANDBOX_FILTER_PROGRAM_H_

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A seccomp program made from a table of rows, for the front's own
// processes (front_filters.h). Each row names one call by its number for the
// architecture being built, an optional test of one argument (of its low 32
// bits, the int-sized arguments the rows test, or of all 64), and what the
// call gets when the row matches; a call no row matches gets the table's
// default. Calls of another architecture's table, and numbers above
// kNewestCall (filter_arch.h), x32's among them, get |foreign|.
namespace rcbc::serve::sandbox {

struct FilterRow {
  enum Test : std::uint8_t {
    kAny,       // every use of the call
    kEquals,    // the argument equals |value|
    kNoBitsOf,  // the argument has none of |value|'s bits
    kAnyBitOf,  // the argument has one of |value|'s bits or more
    kEqualsWide,  // all 64 bits of the argument equal |high| and |value|
  };
  long number;
  Test test;
  unsigned index;  // the argument tested
  std::uint32_t value;
  std::uint32_t action;  // SECCOMP_RET_*
  const char* why;
  std::uint32_t high = 0;  // kEqualsWide: the high 32 bits
};

struct FilterTable {
  std::span<const FilterRow> rows;
  std::uint32_t otherwise;
  std::uint32_t foreign;
};

// BuildFilter gives the program for |table|: the rows in order, the first
// that matches deciding; empty if the table is too long for the jumps.
std::vector<sock_filter> BuildFilter(const FilterTable& table);

// InstallFilter sets no_new_privs and installs |table|'s program, on every
// thread of the process if |allThreads|, and wipes its copy of the program
// (which may hold a key: front_filters.h); false, with |problem| set, if the
// kernel refuses.
bool InstallFilter(const FilterTable& table, bool allThreads, std::string& problem);

}  // namespace rcbc::serve::sandbox

#endif  // RCBC_SERVE_SANDBOX_FILTER_PROGRAM_H_
