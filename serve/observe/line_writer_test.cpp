/*
 * Runs LineWriter against real pipes and temporary files to check what is kept, lost and counted
 * when the reader or the file cannot take more. The tests write numbered lines, let the writer's
 * thread finish through WaitWritten or the destructor, then read the output back and compare it
 * with Dropped and the "log-lost" lines.
 */
#include "serve/observe/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

// Line gives line |i|, 120 bytes long for any |i| below 10000.
std::string Line(int i) {
  // Four digits keep all lines the same length, which the byte sums in the tests rely on.
  char n[8];
  (void)std::snprintf(n, sizeof n, "%04d", i);
  return "{\"event\":\"test\",\"n\":\"" + std::string(n) + "\",\"pad\":\"" + std::string(87, 'x') + "\"}\n";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lost sums the counts of the "log-lost" lines.
std::uint64_t Lost(const std::vector<std::string>& lines) {
  std::uint64_t lost = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("{\"event\":\"log-lost\"")) {
      // The 8 skips the key with its quotes and colon; stoull then stops at the closing brace.
      const std::size_t at = line.find("\"lines\":") + 8;
      lost += std::stoull(line.substr(at));
    }
  }
  return lost;
}

TEST(LineWriterTest, AReaderThatPausesCostsWholeLinesCountedNeverAWait) {
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  std::string text;
  std::uint64_t dropped = 0;
  constexpr int kLines = 5000;  // far more than the pipe and the buffer hold
  {
    // The writer owns the pipe's write end and closes it. With no path, Reopen would have no
    // effect.
    LineWriter writer(pipes[1], true, "", std::size_t{16} * 1024);
    for (int i = 0; i < kLines; ++i) writer.Write(Line(i));  // would hang if it waited
    dropped = writer.Dropped();
    EXPECT_GT(dropped, 0U);
    // The reader comes back; the next line brings the count of the lost.
    const auto readAll = [&] {
      char buffer[65536];
      // Only the read end becomes non-blocking, so that read returns -1 on an empty pipe and ends
      // the loop. The write end has flags of its own and still blocks the writer's thread, which
      // is the stall under test.
      const int flags = fcntl(pipes[0], F_GETFL);
      (void)fcntl(pipes[0], F_SETFL, flags | O_NONBLOCK);
      for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    };
    while (!writer.WaitWritten(std::chrono::milliseconds(10))) readAll();
    writer.Write(Line(kLines));
    while (!writer.WaitWritten(std::chrono::milliseconds(10))) readAll();
    // WaitWritten only says that the bytes are in the pipe; the last of them may still have to be
    // read out.
    readAll();
    EXPECT_EQ(writer.Dropped(), dropped);
  }
  close(pipes[0]);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(text.ends_with(Line(kLines)));
  std::uint64_t kept = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"event\":") && line.ends_with("}")) << line;
    if (line.starts_with("{\"event\":\"test\"")) ++kept;
  }
  // The extra one is the line written after the reader came back. Each line must be either in the
  // output or in the count.
  EXPECT_EQ(kept + dropped, kLines + 1U);
  // This holds only because that last line found room and took the outstanding count ahead of it.
  // Earlier "log-lost" lines may exist too, hence the sum.
  EXPECT_EQ(Lost(lines), dropped);
}

TEST(LineWriterTest, ExpendableLinesNeverTakeTheRoomOfTheOthers) {
  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(pipes[1], F_SETPIPE_SZ, 4096), 0);  // a reader that has paused soon
  std::string text;
  {
    // Expendable lines may fill 8192 of these 16384 bytes. That is some 66 lines, and the pipe
    // takes about 33 more, so well over 800 of the 1000 are dropped.
    LineWriter writer(pipes[1], true, "", std::size_t{16} * 1024);
    for (int i = 0; i < 1000; ++i) writer.Write(Line(i), true);  // a flood of standard error
    // These 60 lines need 7440 bytes, which fits in the half that the flood could not use, with
    // space left for a "log-lost" line.
    for (int i = 5000; i < 5060; ++i) writer.Write(Line(i));     // then the sessions' lines
    EXPECT_GT(writer.Dropped(), 800U);
    char buffer[65536];
    const int flags = fcntl(pipes[0], F_GETFL);
    (void)fcntl(pipes[0], F_SETFL, flags | O_NONBLOCK);
    const auto readAll = [&] {
      for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    };
    while (!writer.WaitWritten(std::chrono::milliseconds(10))) readAll();
    readAll();
  }
  close(pipes[0]);
  int records = 0;
  // The numbers from 5000 on do not occur in the flood, so a match can only be a record, and a
  // whole one.
  for (int i = 5000; i < 5060; ++i) records += text.find(Line(i)) != std::string::npos ? 1 : 0;
  EXPECT_EQ(records, 60);
}

TEST(LineWriterTest, ALineCutShortInAFileIsTakenBackAndCounted) {
  char name[] = "/tmp/rcbc-line-writer-test-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The file may grow to 1000 bytes: the ninth line of 120 is cut short.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Eight lines come to 992 bytes; the ninth gets 8 more in before the limit stops it, and those
  // are cut back. A write at the limit also raises SIGXFSZ, which by default ends the process, but
  // the writer's thread blocks all signals and sees just the error.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::uint64_t dropped = 0;
  {
    LineWriter writer(fd, true, "", 1 << 20);
    for (int i = 0; i < 20; ++i) writer.Write(Line(i));
    // Failed writes are counted on the writer's thread, so Dropped is final only after this wait.
    ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(10)));
    dropped = writer.Dropped();
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  unlink(name);
  const std::vector<std::string> lines = SplitLines(text.str());
  EXPECT_EQ(text.str().size(), Line(0).size() * 8);
  ASSERT_EQ(lines.size(), 8U);
  EXPECT_EQ(lines.back() + "\n", Line(7));
  EXPECT_EQ(dropped, 12U);
}

TEST(LineWriterTest, ReopenStartsAFileAtThePathAfterTheLinesBeforeIt) {
  const std::string path = "/tmp/rcbc-line-writer-reopen-" + std::to_string(getpid());
  const std::string rotated = path + ".1";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    LineWriter writer(fd, true, path, 1 << 20);
    writer.Write(Line(1));
    ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(10)));
    // A rename does not touch the open descriptor, so the writer goes on in the renamed file until
    // it reopens the path.
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    writer.Write(Line(2));  // still to the file that was renamed
    writer.Reopen();
    writer.Write(Line(3));
  }
  // The writer's destructor has waited for the queue by now, so both files can be read.
  const auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read(rotated), Line(1) + Line(2));
  const std::vector<std::string> lines = SplitLines(read(path));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"log-reopened\"")) << lines[0];
  EXPECT_EQ(lines[1] + "\n", Line(3));
  unlink(path.c_str());
  unlink(rotated.c_str());
}

}  // namespace
}  // namespace rcbc::serve
