// syscall_filter_generator: compiles the service's system-call allowlist
// (challenge/syscall_allowlist.h) into BPF for one architecture, at build
// time, and writes it as a C++ header the service installs as it is. The
// service so needs neither libseccomp nor the time to compile a filter.
//
//   syscall_filter_generator ARCH OUTPUT   (ARCH: x86_64 or aarch64)
//
// It runs on the build machine, for the architecture the build targets.
// Values known only to the running service (its pid, the events socket) go
// in as placeholders; the header lists the instructions that compare with
// them, and the service fills them in when it installs the filter.

#include <seccomp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <linux/filter.h>

#include "challenge/syscall_allowlist.h"

namespace {

using rcbc::allowlist::AllowedCall;
using rcbc::allowlist::ArgTest;
using rcbc::allowlist::Source;

struct Failure {
  std::string what;
};

// Placeholders for values filled in at run time: no call number, flag,
// architecture or return value in a filter has them.
struct Placeholder {
  Source source;
  std::uint32_t value;
};
constexpr std::array<Placeholder, 2> kPlaceholders = {{
    {Source::kOwnPid, 0x5eed0001u},
    {Source::kEventsFd, 0x5eed0002u},
}};

std::uint32_t PlaceholderFor(Source source) {
  for (const Placeholder& placeholder : kPlaceholders) {
    if (placeholder.source == source) return placeholder.value;
  }
  throw Failure{"no placeholder for a run-time value"};
}

struct Target {
  std::string name;
  std::uint32_t token;
  unsigned arch;  // as the table's rows name it
};

void Check(int rc, const std::string& what) {
  if (rc != 0) throw Failure{what + ": " + std::strerror(-rc)};
}

scmp_arg_cmp Condition(const ArgTest& test) {
  if (test.kind == ArgTest::kNoBitsOf) return {test.index, SCMP_CMP_MASKED_EQ, test.value, 0};
  const std::uint64_t value =
      test.source == Source::kLiteral ? test.value : PlaceholderFor(test.source);
  return {test.index, SCMP_CMP_EQ, value, 0};
}

// Export runs |write| on a temporary file and gives what it wrote.
std::string Export(scmp_filter_ctx filter, int (*write)(const scmp_filter_ctx, int)) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw Failure{"no temporary file"};
  const int rc = write(filter, fileno(file));
  std::string bytes;
  if (rc == 0) {
    std::rewind(file);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  }
  (void)std::fclose(file);  // Only read from.
  Check(rc, "cannot export the filter");
  return bytes;
}

struct Program {
  std::vector<sock_filter> code;
  std::vector<std::pair<std::size_t, Source>> patches;
  std::string listing;
};

// Compile builds the filter for |target|, with or without the events
// socket's rows.
Program Compile(const Target& target, bool withEvents) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) throw Failure{"cannot make a filter"};
  Program program;
  std::map<Source, std::size_t> expected;
  try {
    Check(seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS),
          "cannot set the action for other architectures");
    // The calls as a binary tree rather than a chain. Attaching a filter,
    // the kernel runs it for every call number to learn which it always
    // allows, with interrupts off: with a chain that was some 100 us of each
    // service's start, with the tree some 70 us.
    Check(seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2), "cannot ask for a binary tree");
    if (target.token != seccomp_arch_native()) {
      Check(seccomp_arch_add(filter, target.token), "cannot add " + target.name);
      Check(seccomp_arch_remove(filter, SCMP_ARCH_NATIVE), "cannot remove the build machine's");
    }
    for (const AllowedCall& call : rcbc::allowlist::kAllowedCalls) {
      if ((call.arches & target.arch) == 0) continue;
      if (rcbc::allowlist::UsesEventsFd(call) && !withEvents) continue;
      if (seccomp_syscall_resolve_name_arch(target.token, call.name) < 0) {
        throw Failure{std::string("no call named ") + call.name + " on " + target.name +
                      ": guard its row for the architectures that have it"};
      }
      // libseccomp takes the build machine's number and translates it.
      const int number = seccomp_syscall_resolve_name(call.name);
      std::vector<scmp_arg_cmp> conditions;
      for (const ArgTest& test : {call.first, call.second}) {
        if (test.kind == ArgTest::kNone) continue;
        conditions.push_back(Condition(test));
        if (test.source != Source::kLiteral) ++expected[test.source];
      }
      Check(seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, number,
                                   static_cast<unsigned>(conditions.size()), conditions.data()),
            std::string("cannot add ") + call.name);
    }
    const std::string bytes = Export(filter, seccomp_export_bpf);
    program.listing = Export(filter, seccomp_export_pfc);
    program.code.resize(bytes.size() / sizeof(sock_filter));
    std::memcpy(program.code.data(), bytes.data(), program.code.size() * sizeof(sock_filter));
  } catch (...) {
    seccomp_release(filter);
    throw;
  }
  seccomp_release(filter);
  // Every placeholder must sit in exactly the comparisons made for it.
  std::map<Source, std::size_t> found;
  for (std::size_t i = 0; i < program.code.size(); ++i) {
    for (const auto& [source, placeholder] : kPlaceholders) {
      if (program.code[i].k != placeholder) continue;
      if (program.code[i].code != (BPF_JMP | BPF_JEQ | BPF_K)) {
        throw Failure{"a placeholder turned up outside a comparison"};
      }
      program.patches.emplace_back(i, source);
      ++found[source];
    }
  }
  if (found != expected) throw Failure{"placeholders do not match the table's rows"};
  return program;
}

const char* SourceName(Source source) {
  return source == Source::kOwnPid ? "Source::kOwnPid" : "Source::kEventsFd";
}

void WriteProgram(std::ostream& out, const std::string& name, const Program& program) {
  out << "// " << name << ", as libseccomp lists it:\n";
  std::istringstream listing(program.listing);
  for (std::string line; std::getline(listing, line);) out << "//   " << line << "\n";
  out << "inline constexpr std::array<sock_filter, " << program.code.size() << "> k" << name
      << " = {{\n";
  for (const sock_filter& op : program.code) {
    out << "    {0x" << std::hex << op.code << ", " << std::dec << unsigned{op.jt} << ", "
        << unsigned{op.jf} << ", 0x" << std::hex << op.k << std::dec << "},\n";
  }
  out << "}};\ninline constexpr std::array<Patch, " << program.patches.size() << "> k" << name
      << "Patches = {{\n";
  for (const auto& [index, source] : program.patches) {
    out << "    {" << index << ", " << SourceName(source) << "},\n";
  }
  out << "}};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: syscall_filter_generator x86_64|aarch64 OUTPUT\n";
    return 2;
  }
  const std::string arch = argv[1];
  const Target target{arch, seccomp_arch_resolve_name(argv[1]),
                      arch == "x86_64"    ? rcbc::allowlist::kX86_64
                      : arch == "aarch64" ? rcbc::allowlist::kAarch64
                                          : 0u};
  if (target.token == 0 || target.arch == 0) {
    std::cerr << "syscall_filter_generator: no allowlist for the architecture " << arch << "\n";
    return 2;
  }
  try {
    // The build machine's kernel must not decide what the filter may use:
    // level 3 has the kill-process action, which every kernel since 4.14 knows.
    Check(seccomp_api_set(3), "cannot set libseccomp's API level");
    std::ostringstream out;
    out << "// Generated by challenge/syscall_filter_generator.cpp for " << arch
        << " from challenge/syscall_allowlist.h. Do not edit.\n"
        << "#include <linux/filter.h>\n\n#include <array>\n\n#include \"challenge/syscall_allowlist.h\"\n\n"
        << "namespace rcbc::generated {\n\nusing allowlist::Source;\n\n"
        << "// Patch names an instruction whose constant the service fills in.\n"
        << "struct Patch {\n  unsigned index;\n  Source source;\n};\n\n";
    WriteProgram(out, "Filter", Compile(target, false));
    WriteProgram(out, "FilterWithEvents", Compile(target, true));
    out << "}  // namespace rcbc::generated\n";
    std::ofstream file(argv[2]);
    file << out.str();
    if (!file.flush()) throw Failure{std::string("cannot write ") + argv[2]};
  } catch (const Failure& failure) {
    std::cerr << "syscall_filter_generator: " << failure.what << "\n";
    (void)std::remove(argv[2]);  // No half-written header; there may be none.
    return 1;
  }
  return 0;
}
