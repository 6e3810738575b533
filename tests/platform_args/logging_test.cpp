// Console logging: the line format, level filtering (arguments not evaluated
// below the level), the logger hierarchy, captured locations, whole lines
// under concurrency.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "wait.h"

namespace {

namespace d = rclcpp::detail;

struct Record {
  d::LogLocation location;
  int severity;
  std::string name;
  long long time_ns;
  std::string message;
  std::string line;
};

// Collects log records through the output handler and restores the global
// logging state afterwards.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    d::set_log_output_handler([this](const d::LogLocation& location, int severity,
                                     const std::string& name, long long time_ns,
                                     const std::string& message, const std::string& line) {
      records_.push_back(Record{location, severity, name, time_ns, message, line});
    });
  }

  void TearDown() override {
    d::set_log_output_handler(nullptr);
    d::set_default_log_level(d::LOG_SEVERITY_UNSET);
    for (const char* name : {"diagnostic_center", "a", "a.b", "ab"}) {
      d::set_logger_level(name, d::LOG_SEVERITY_UNSET);
    }
  }

  std::vector<Record> records_;
};

int g_evaluations = 0;
int counted(int value) {
  ++g_evaluations;
  return value;
}

TEST_F(Logging, LineHasSeverityTimeNameAndMessage) {
  const auto before = std::chrono::system_clock::now();
  const rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  RCLCPP_INFO(logger, "event %d handled: %s", 1203, "arm lost");
  RCLCPP_WARN(logger, "plain text");
  RCLCPP_ERROR(logger, "code : %d", -2);
  RCLCPP_FATAL(logger, "fatal");
  RCLCPP_INFO_STREAM(logger, "stream " << 7);
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(records_.size(), 5u);
  const std::regex form(
      R"(\[INFO\] \[(\d+)\.(\d{9})\] \[diagnostic_center\]: event 1203 handled: arm lost)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(records_[0].line, m, form)) << records_[0].line;
  const long long stamped = std::stoll(m[1]) * 1000000000LL + std::stoll(m[2]);
  EXPECT_GE(
      stamped,
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_LE(stamped,
            std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
  EXPECT_THAT(records_[1].line, ::testing::StartsWith("[WARN] ["));
  EXPECT_THAT(records_[1].line, ::testing::EndsWith("] [diagnostic_center]: plain text"));
  EXPECT_THAT(records_[2].line, ::testing::StartsWith("[ERROR] ["));
  EXPECT_EQ(records_[2].message, "code : -2");
  EXPECT_THAT(records_[3].line, ::testing::StartsWith("[FATAL] ["));
  EXPECT_EQ(records_[4].message, "stream 7");
}

TEST_F(Logging, LongMessagesAreNotCut) {
  const std::string big(5000, 'x');
  RCLCPP_INFO(rclcpp::get_logger("diagnostic_center"), "%s|%s", big.c_str(), "end");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, big + "|end");
}

TEST_F(Logging, BelowTheLevelNothingIsWrittenOrEvaluated) {
  const rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  g_evaluations = 0;
  RCLCPP_DEBUG(logger, "value %d", counted(1));
  RCLCPP_DEBUG_STREAM(logger, "value " << counted(2));
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(records_.empty());

  d::set_default_log_level(d::LOG_SEVERITY_DEBUG);
  RCLCPP_DEBUG(logger, "value %d", counted(3));
  EXPECT_EQ(g_evaluations, 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_THAT(records_[0].line, ::testing::StartsWith("[DEBUG] ["));

  d::set_logger_level("diagnostic_center", d::LOG_SEVERITY_ERROR);
  RCLCPP_WARN(logger, "value %d", counted(4));
  RCLCPP_ERROR(logger, "value %d", counted(5));
  EXPECT_EQ(g_evaluations, 2);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].message, "value 5");
}

TEST_F(Logging, LevelsInheritAlongDottedNames) {
  using d::get_effective_log_level;
  d::set_logger_level("a", d::LOG_SEVERITY_ERROR);
  EXPECT_EQ(get_effective_log_level("a.b.c"), d::LOG_SEVERITY_ERROR);
  EXPECT_EQ(get_effective_log_level("ab"), d::LOG_SEVERITY_INFO);  // not a child of "a"
  rclcpp::get_logger("a").get_child("b").set_level(rclcpp::Logger::Level::Debug);
  EXPECT_EQ(get_effective_log_level("a.b.c"), d::LOG_SEVERITY_DEBUG);
  EXPECT_EQ(get_effective_log_level("a"), d::LOG_SEVERITY_ERROR);
  d::set_logger_level("a.b", d::LOG_SEVERITY_UNSET);
  EXPECT_EQ(get_effective_log_level("a.b.c"), d::LOG_SEVERITY_ERROR);
  EXPECT_FALSE(d::logger_is_enabled_for("a.x", d::LOG_SEVERITY_WARN));
  EXPECT_TRUE(d::logger_is_enabled_for("a.x", d::LOG_SEVERITY_ERROR));
}

TEST_F(Logging, SeverityNames) {
  struct Case {
    const char* text;
    bool ok;
    int severity;
  };
  const Case cases[] = {
      {"debug", true, d::LOG_SEVERITY_DEBUG},
      {"INFO", true, d::LOG_SEVERITY_INFO},
      {"Warn", true, d::LOG_SEVERITY_WARN},
      {"warning", true, d::LOG_SEVERITY_WARN},
      {"error", true, d::LOG_SEVERITY_ERROR},
      {"FATAL", true, d::LOG_SEVERITY_FATAL},
      {"unset", true, d::LOG_SEVERITY_UNSET},
      {"verbose", false, 0},
      {"", false, 0},
      {"20", false, 0},
  };
  for (const Case& c : cases) {
    int severity = -1;
    EXPECT_EQ(d::log_severity_from_string(c.text, severity), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(severity, c.severity) << c.text;
    }
  }
}

// Returns the line of its logging call.
size_t log_from_a_function() {
  // clang-format off
  RCLCPP_INFO(rclcpp::get_logger("diagnostic_center"), "located"); return __LINE__;
  // clang-format on
}

TEST_F(Logging, CallLocationIsCaptured) {
  const size_t line = log_from_a_function();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_STREQ(records_[0].location.function_name, "log_from_a_function");
  EXPECT_THAT(records_[0].location.file_name, ::testing::EndsWith("logging_test.cpp"));
  EXPECT_EQ(records_[0].location.line_number, line);
}

TEST(LoggingConsole, ConcurrentLinesOnStderrStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
        for (int i = 0; i < kLines; ++i) {
          RCLCPP_INFO(logger, "thread %d line %d %s", t, i, "payload-payload-payload");
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  ASSERT_TRUE(d::flush_console_output(std::chrono::seconds(10)));
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  const std::regex form(
      R"(\[INFO\] \[\d+\.\d{9}\] \[diagnostic_center\]: thread \d line \d+ payload-payload-payload)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, form)) << "line " << count << ": " << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Numbered messages on the console against the drop notices among them:
// the numbers that are there come in order, each notice counts messages
// dropped since the last one (all those missing below the lines before it,
// none above the line after it), and every message is there or counted.
// Returns the other lines.
std::vector<std::string> ExpectDropsCounted(std::istream& lines, const std::regex& line_form,
                                            int lines_each, int total,
                                            std::vector<long long>* notice_ms = nullptr) {
  const std::regex notice_form(
      R"(\[WARN\] \[(\d+)\.(\d{9})\] \[rclcpp\]: (\d+) log messages dropped: the console did not take them)");
  int seen = 0;
  int last = -1;
  int counted = 0;
  int notices = 0;
  bool after_notice = false;
  std::vector<std::string> others;
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, notice_form)) {
      ++notices;
      counted += std::stoi(m[3]);
      if (notice_ms != nullptr) {
        notice_ms->push_back(std::stoll(m[1]) * 1000 + std::stoll(m[2]) / 1000000);
      }
      EXPECT_GE(counted, last + 1 - seen) << "notice " << notices << " misses earlier drops";
      after_notice = true;
      continue;
    }
    if (!std::regex_match(line, m, line_form)) {
      others.push_back(line);
      continue;
    }
    const int number = std::stoi(m[1]);
    EXPECT_GT(number, last) << line;
    if (after_notice) {
      EXPECT_LE(counted, number - seen) << "notice " << notices << " counts later messages";
      after_notice = false;
    }
    for (int i = 1; i < lines_each && std::getline(lines, line); ++i) {
    }
    last = number;
    ++seen;
  }
  EXPECT_GE(notices, 1);
  EXPECT_EQ(seen + counted, total) << seen << " messages on the console";
  return others;
}

// stderr on a pipe nobody reads: logging still returns at once, messages
// past the buffer are dropped, and once the pipe is read again each gap is
// stood for by one line with its exact count of messages (each of two lines
// here).
TEST(LoggingConsole, AStuckConsoleNeverBlocksAndCountsTheMessagesItDrops) {
  constexpr int kLines = 30000;  // about three times the buffer
  ASSERT_TRUE(d::flush_console_output(std::chrono::seconds(10)));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int saved_stderr = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);

  const rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  std::atomic<bool> logged{false};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      RCLCPP_INFO(logger, "line %d %s\n  and its second line", i,
                  "payload-payload-payload-payload-payload-payload");
    }
    logged = true;
  });
  const bool returned =
      test_support::WaitFor([&] { return logged.load(); }, std::chrono::seconds(20));

  std::mutex mutex;
  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        out.append(buffer, static_cast<size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
  });
  const auto has = [&](const char* text) {
    return test_support::WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return out.find(text) != std::string::npos;
        },
        std::chrono::seconds(20));
  };
  const bool counted = has("log messages dropped");
  RCLCPP_INFO(logger, "after the drop");
  const bool after = has("after the drop");
  producer.join();
  d::flush_console_output(std::chrono::seconds(10));
  ::dup2(saved_stderr, 2);  // the pipe's last write end: the reader sees its end
  ::close(saved_stderr);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(returned) << "logging waited for the console";
  ASSERT_TRUE(counted);
  ASSERT_TRUE(after) << out.substr(out.size() - std::min<size_t>(out.size(), 600));
  const std::regex line_form(
      R"(\[INFO\] \[\d+\.\d{9}\] \[diagnostic_center\]: line (\d+) payload(-payload){5})");
  std::istringstream lines(out);
  const std::vector<std::string> others = ExpectDropsCounted(lines, line_form, 2, kLines);
  // And the line logged after the drop, nothing else.
  ASSERT_EQ(others.size(), 1u) << (others.empty() ? "" : others.back());
  EXPECT_NE(others[0].find("]: after the drop"), std::string::npos) << others[0];
}

// stderr on a pipe read more slowly than lines come, for good: at most one
// notice a second, each counting every message dropped since the last, so
// that the console's few lines are not spent on notices.
TEST(LoggingConsole, AConsoleThatNeverCatchesUpGetsOneNoticeASecond) {
  ASSERT_TRUE(d::flush_console_output(std::chrono::seconds(10)));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int saved_stderr = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  std::string out;
  // Slow until the flood and the line after it are logged; the rest of
  // the buffer (up to 1 MiB) then goes at once, not at a pace that a busy
  // machine stretches past any deadline.
  std::atomic<bool> slow{true};
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        // The console's pace, not a wait for anything.
        if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (errno != EINTR) {
        break;
      }
    }
  });
  const rclcpp::Logger logger = rclcpp::get_logger("diagnostic_center");
  int logged = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < end) {
    RCLCPP_INFO(logger, "line %d %s", logged++, "payload-payload-payload-payload");
  }
  // The last notice is due within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  RCLCPP_INFO(logger, "after the flood");
  slow = false;
  const bool flushed = d::flush_console_output(std::chrono::seconds(60));
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(flushed);

  const std::regex line_form(
      R"(\[INFO\] \[\d+\.\d{9}\] \[diagnostic_center\]: line (\d+) payload(-payload){3})");
  std::istringstream lines(out);
  std::vector<long long> notice_ms;
  const std::vector<std::string> others =
      ExpectDropsCounted(lines, line_form, 1, logged, &notice_ms);
  ASSERT_EQ(others.size(), 1u) << (others.empty() ? "" : others.back());
  EXPECT_NE(others[0].find("]: after the flood"), std::string::npos) << others[0];
  ASSERT_GE(notice_ms.size(), 2u);
  for (size_t i = 1; i < notice_ms.size(); ++i) {
    // The line's stamp is taken just before the clock the interval is kept on.
    EXPECT_GE(notice_ms[i] - notice_ms[i - 1], 990) << "notice " << i;
  }
}

// A long message goes whole, as rclcpp writes it; only one bigger than the
// whole buffer is cut and marked so, and still reaches the console with
// nothing logged after it.
TEST(LoggingConsole, OnlyAMessageTooBigForTheBufferIsCut) {
  struct Case {
    size_t size;
    bool cut;
  };
  const Case cases[] = {{300 * 1024, false}, {2 * 1024 * 1024, true}};
  const std::string mark = " [cut: the message was too long for the console]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(d::flush_console_output(std::chrono::seconds(10)));
    const std::string big(c.size, 'x');
    ::testing::internal::CaptureStderr();
    RCLCPP_INFO(rclcpp::get_logger("diagnostic_center"), "big %s", big.c_str());
    const bool flushed = d::flush_console_output(std::chrono::seconds(10));
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(flushed);
    // std::regex recurses per character: the x's are counted apart.
    const size_t xs = out.find('x');
    ASSERT_NE(xs, std::string::npos) << out.substr(0, 80);
    EXPECT_TRUE(std::regex_match(
        out.substr(0, xs), std::regex(R"(\[INFO\] \[\d+\.\d{9}\] \[diagnostic_center\]: big )")))
        << out.substr(0, 80);
    const std::string end = c.cut ? mark : "\n";
    ASSERT_GE(out.size(), xs + end.size());
    EXPECT_EQ(out.find_first_not_of('x', xs), out.size() - end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    if (c.cut) {
      EXPECT_LE(out.size(), 1024u * 1024);
    } else {
      EXPECT_EQ(out.size() - end.size() - xs, c.size);
    }
  }
}

}  // namespace
