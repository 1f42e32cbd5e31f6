/*
 * Checks the gateway logs by writing real files in a temporary directory and reading them back
 * with tail_lines. The TailLines tests build plain files themselves, so they exercise the reader
 * without any logger. The GatewayLogs tests open the loggers, log through them, then flush or
 * close before looking at the files, because logged lines are queued first.
 */
#include "observe/gateway_logs.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/test_temp_dir.h"

namespace qz::gateway {
namespace {

TEST(TailLines, ReadsTheLastLinesOfALargeFile) {
  TempDir dir;
  auto file = dir / "api.log";
  {
    // The enclosing braces destroy the stream, which flushes and closes the file before tail_lines
    // opens it.
    std::ofstream out(file);
    // About 12 MB, far more than one read block.
    for (int i = 0; i < 200000; ++i) out << "line " << i << " " << std::string(50, 'x') << "\n";
  }
  auto read = tail_lines(file, 5000);
  ASSERT_TRUE(read) << read.error().message;
  auto lines = *read;
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front().rfind("line 195000 ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back().rfind("line 199999 ", 0), 0u) << lines.back();

  lines = tail_lines(file, 1).value();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("line 199999 ", 0), 0u);
}

TEST(TailLines, EdgeCases) {
  TempDir dir;
  struct Case {
    std::string content;
    std::size_t asked;
    std::vector<std::string> expected;
  } cases[] = {
      {"", 10, {}},
      {"one\ntwo\nthree\n", 10, {"one", "two", "three"}},
      {"one\ntwo\nthree\n", 2, {"two", "three"}},
      {"one\ntwo\nunfinished", 2, {"two", "unfinished"}},
      {"only", 3, {"only"}},
      {"a\n\nb\n", 3, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    write_text(dir / "x.log", c.content);
    auto read = tail_lines(dir / "x.log", c.asked);
    ASSERT_TRUE(read) << c.content;
    EXPECT_EQ(*read, c.expected) << c.content;
  }
  // A missing file and a directory differ on purpose: the first gives an empty list, the second an
  // error of kind unavailable.
  auto missing = tail_lines(dir / "missing.log", 10);
  ASSERT_TRUE(missing) << "a log not written yet is no error";
  EXPECT_TRUE(missing->empty());
  auto directory = tail_lines(dir.path(), 10);
  ASSERT_FALSE(directory) << "a directory is no log";
  EXPECT_EQ(directory.error().kind, ErrorKind::unavailable);
}

TEST(TailLines, KeepsLongLinesWhole) {
  TempDir dir;
  // One line of 200000 characters between two short ones shows that a line is neither cut nor
  // split, and that it still counts as one of the two asked for.
  std::string long_line(200000, 'y');
  write_text(dir / "x.log", "first\n" + long_line + "\nlast\n");
  auto lines = tail_lines(dir / "x.log", 2).value();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], long_line);
  EXPECT_EQ(lines[1], "last");
}

TEST(GatewayLogs, FourNamedLoggersWriteTheirFiles) {
  TempDir dir;
  auto logs = open_gateway_logs(dir / "logs", LogOptions{});
  ASSERT_TRUE(logs) << logs.error().message;
  logs->api->info("GET /status 200");
  logs->provider->info("provider line");
  logs->routing->info("routing line");
  logs->service->info("service line");
  // Closing writes out what is queued; without it the files could still be short when they are
  // read below.
  close_gateway_logs();
  for (const auto& name : log_names()) {
    auto lines = tail_lines(dir / "logs" / (name + ".log"), 10);
    ASSERT_TRUE(lines) << name;
    ASSERT_EQ(lines->size(), 1u) << name;
  }
  EXPECT_NE(read_text(dir / "logs" / "api.log").find("GET /status 200"), std::string::npos);
  EXPECT_TRUE(is_log_name("routing"));
  // A name becomes part of a file path, so one with a directory step or an extension must not be
  // accepted.
  EXPECT_FALSE(is_log_name("../api"));
  EXPECT_FALSE(is_log_name("api.log"));
}

TEST(GatewayLogs, FlushWritesEveryLineLoggedBeforeFromEveryThread) {
  TempDir dir;
  auto logs = open_gateway_logs(dir / "logs", LogOptions{});
  ASSERT_TRUE(logs) << logs.error().message;
  // More lines than the queue holds, from several threads at once: none may
  // be lost, and flushing must wait for all of them.
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest may be
    // captured by reference, since the threads are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logs->api->info("thread {} line {}", t, i);
    });
  }
  // After the joins every log call has returned, so the flush has to cover all 20000 lines.
  for (auto& w : writers) w.join();
  logs->routing->info("last routing line");
  flush_gateway_logs();
  // Asking for 20001 lines, one more than were logged, would also reveal a duplicated line.
  EXPECT_EQ(tail_lines(dir / "logs" / "api.log", kThreads * kLines + 1).value().size(),
            static_cast<std::size_t>(kThreads * kLines));
  const auto routing = tail_lines(dir / "logs" / "routing.log", 1).value();
  ASSERT_EQ(routing.size(), 1u);
  EXPECT_NE(routing[0].find("last routing line"), std::string::npos);
  close_gateway_logs();
  logs->service->info("after close");  // written at once, not lost
  EXPECT_NE(read_text(dir / "logs" / "service.log").find("after close"), std::string::npos);
}

TEST(GatewayLogs, RotateBySize) {
  TempDir dir;
  // Each message has at least 51 characters, so 500 of them exceed 25000 bytes. That fills 4096
  // bytes more than three times over, enough to push out older files with max_files at 2.
  auto logs = open_gateway_logs(dir / "logs", LogOptions{4096, 2});
  ASSERT_TRUE(logs) << logs.error().message;
  for (int i = 0; i < 500; ++i) logs->routing->info("decision {} {}", i, std::string(40, 'r'));
  close_gateway_logs();
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "routing.1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "routing.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "routing.3.log")) << "only max_files are kept";
  EXPECT_LE(std::filesystem::file_size(dir / "logs" / "routing.log"), 4096u);
  auto last = tail_lines(dir / "logs" / "routing.log", 1).value();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("decision 499 "), std::string::npos);
}

}  // namespace
}  // namespace qz::gateway
