/*
 * Checks the summing of refusals at two levels: RefusalSummary alone, by what Add returns and
 * EndInterval hands out, and Observer on top of it, by the lines that reach a real log file.
 * LogFile gives each Observer test its own temporary file and strips the time field, so that whole
 * lines can be compared.
 */
#include "serve/observe/observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serve/observe/refusal_summary.h"

namespace rcbc::serve {
namespace {

// LogFile is a Log written to a fresh temporary file, read back by line.
class LogFile {
 public:
  LogFile() {
    char name[] = "/tmp/rcbc-observer-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    std::string problem;
    EXPECT_TRUE(log_.Open(path_, problem)) << problem;
  }
  ~LogFile() { unlink(path_.c_str()); }
  Log& log() { return log_; }
  // Lines gives each line without its "time" field, which changes.
  std::vector<std::string> Lines() {
    // Another thread writes the log, so the file is read only after waiting for the pending lines.
    EXPECT_TRUE(log_.WaitWritten(std::chrono::seconds(10)));
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(",\"time\":\"");
      // The pattern is 9 characters long, so at + 9 is where the value starts; everything from the
      // comma through the value's closing quote is erased.
      if (at != std::string::npos) line.erase(at, line.find('"', at + 9) + 1 - at);
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
  Log log_;
};

TEST(RefusalSummaryTest, FirstOfAPairIsWrittenAtOnceTheRestAtTheIntervalsEnd) {
  RefusalSummary summary;
  EXPECT_TRUE(summary.Add("10.0.0.1", "max-per-source"));
  EXPECT_FALSE(summary.Add("10.0.0.1", "max-per-source"));
  EXPECT_FALSE(summary.Add("10.0.0.1", "max-per-source"));
  EXPECT_TRUE(summary.Add("10.0.0.1", "rate-per-source"));
  EXPECT_TRUE(summary.Add("10.0.0.2", "max-per-source"));
  // Only the pair added three times has a remainder, 3 - 1 = 2; the two pairs added once were
  // written in full and are left out.
  const std::vector<RefusalSummary::Count> counts = summary.EndInterval();
  ASSERT_EQ(counts.size(), 1U);
  EXPECT_EQ(counts[0].source, "10.0.0.1");
  EXPECT_EQ(counts[0].limit, "max-per-source");
  EXPECT_EQ(counts[0].count, 2U);
  EXPECT_FALSE(summary.Unwritten());
  // A new interval: the first is written at once again.
  EXPECT_TRUE(summary.Add("10.0.0.1", "max-per-source"));
}

TEST(RefusalSummaryTest, SourcesBeyondTheCapAreSummedPerLimitAsOther) {
  RefusalSummary summary;
  for (std::size_t i = 0; i < RefusalSummary::kMaxTrackedPairs; ++i) {
    EXPECT_TRUE(summary.Add("10.0." + std::to_string(i), "max-sessions"));
  }
  for (int i = 0; i < 5000; ++i) {
    EXPECT_FALSE(summary.Add("192.0.2." + std::to_string(i), i % 2 == 0 ? "max-sessions" : "rate-per-source"));
  }
  // The sums under "other", one for each of the two limits, may stand above the cap; the 5000 new
  // sources add nothing more. Their first refusals are not written at once either, so each sum
  // holds its full 2500.
  EXPECT_LE(summary.TrackedPairs(), RefusalSummary::kMaxTrackedPairs + 2);
  const std::vector<RefusalSummary::Count> counts = summary.EndInterval();
  ASSERT_EQ(counts.size(), 2U);
  EXPECT_EQ(counts[0].source, "other");
  EXPECT_EQ(counts[0].limit, "max-sessions");
  EXPECT_EQ(counts[0].count, 2500U);
  EXPECT_EQ(counts[1].limit, "rate-per-source");
  EXPECT_EQ(counts[1].count, 2500U);
}

TEST(ObserverTest, RefusalsAreLoggedAsSummariesAndFlushedAtTheEnd) {
  LogFile file;
  {
    Observer observer(file.log());
    // The port changes with every connection; the source does not.
    for (int i = 0; i < 100; ++i) observer.Refused("127.0.0.2:" + std::to_string(40000 + i), "rate-per-source");
    observer.Refused("127.0.0.3", "max-sessions");
    observer.Refused("[2001:db8::1]:5000", "max-sessions");
    observer.Refused("[2001:db8::1]:5001", "max-sessions");
    observer.Flush();
    observer.Flush();  // nothing more
  }
  EXPECT_EQ(file.Lines(), (std::vector<std::string>{
                              R"({"event":"refused","source":"127.0.0.2","limit":"rate-per-source","count":1})",
                              R"({"event":"refused","source":"127.0.0.3","limit":"max-sessions","count":1})",
                              R"({"event":"refused","source":"2001:db8::1","limit":"max-sessions","count":1})",
                              R"({"event":"refused","source":"127.0.0.2","limit":"rate-per-source","count":99})",
                              R"({"event":"refused","source":"2001:db8::1","limit":"max-sessions","count":1})",
                          }));
}

TEST(ObserverTest, WithAnEventLoopTheRemainderIsWrittenASecondLater) {
  LogFile file;
  EventLoop loop;
  std::string problem;
  ASSERT_TRUE(loop.Init(problem)) << problem;
  // Declared after the log and the loop, so destroyed before them: its destructor may still have a
  // timer to cancel on the loop.
  Observer observer(file.log(), loop);
  for (int i = 0; i < 3; ++i) observer.Refused("127.0.0.2", "max-per-source");
  EXPECT_EQ(file.Lines().size(), 1U);
  // The loop has to turn for longer than the one-second flush interval, or the remainder would not
  // be written before Run returns.
  loop.After(std::chrono::milliseconds(1500), [&loop] { loop.Stop(); });
  loop.Run();
  const std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1], R"({"event":"refused","source":"127.0.0.2","limit":"max-per-source","count":2})");
}

}  // namespace
}  // namespace rcbc::serve
