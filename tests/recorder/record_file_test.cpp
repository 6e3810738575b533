// Record lines and the record directory, without DDS.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_center/fault_recorder.h"
#include "temp_dir.h"
#include "utf8_cases.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;

namespace fs = std::filesystem;
using fault_recorder::FormatRecordLine;
using fault_recorder::PrepareRecordDir;
using fault_recorder::RecordDirResult;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Local time is fixed to UTC+8 (no daylight saving) for the whole file.
class RecordLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XST-8", 1);
    tzset();
  }
};

TEST_F(RecordLine, FormatsEachPartAndEscapesBothTexts) {
  constexpr int64_t kStamp = 1797169802;  // 2026-12-13 21:50:02 at UTC+8
  struct Case {
    int64_t sec;
    int32_t id;
    std::string desc;
    int32_t status;
    std::string msg;
    std::string line;
  } cases[] = {
      {kStamp, 17, "D", 1, "M",
       "2026-12-13_21-50-02 fault_id : 17, fault_desc : D, status : fault, event_msg : M\n"},
      {kStamp, -5, "", 0, "",
       "2026-12-13_21-50-02 fault_id : -5, fault_desc : , status : passed, event_msg : \n"},
      {kStamp, 2147483647, "x", 2, "y",
       "2026-12-13_21-50-02 fault_id : 2147483647, fault_desc : x, status : passed, event_msg : "
       "y\n"},
      {-1, 1, "d", 1, "m",
       "1970-01-01_07-59-59 fault_id : 1, fault_desc : d, status : fault, event_msg : m\n"},
      {std::numeric_limits<int32_t>::min(), 1, "d", 0, "m",
       "1901-12-14_04-45-52 fault_id : 1, fault_desc : d, status : passed, event_msg : m\n"},
      // A message cannot forge a second line; commas and UTF-8 stay as written.
      {kStamp, 3, "arm, joint 3", 1, "lost\n2026-12-13_21-50-03 fault_id : 9",
       "2026-12-13_21-50-02 fault_id : 3, fault_desc : arm, joint 3, status : fault, event_msg : "
       "lost\\n2026-12-13_21-50-03 fault_id : 9\n"},
      {kStamp, 4, std::string("a\\b\r\t\x7f\x01", 7), 1, std::string("nul\0end \xe6\xb8\xa9", 11),
       "2026-12-13_21-50-02 fault_id : 4, fault_desc : a\\\\b\\r\\x09\\x7F\\x01, status : fault, "
       "event_msg : "
       "nul\\x00end \xe6\xb8\xa9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatRecordLine(c.sec, c.id, c.desc, c.status, c.msg), c.line);
  }
}

// Each event is one line also for readers that split on Unicode line breaks,
// and the line is valid UTF-8: those breaks and every byte of ill-formed
// UTF-8 are written as "\xHH"; other UTF-8 stays.
TEST_F(RecordLine, UnicodeLineBreaksAndInvalidUtf8AreEscapedPerByte) {
  const std::string prefix =
      "2026-12-13_21-50-02 fault_id : 5, fault_desc : d, status : fault, event_msg : ";
  for (const test_support::Utf8Case& c : test_support::Utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRecordLine(1797169802, 5, "d", 1, c.text), prefix + c.escaped + "\n");
  }
  // The description follows the same rule.
  EXPECT_EQ(FormatRecordLine(1797169802, 5, "\xE9\u2028", 0, "m"),
            "2026-12-13_21-50-02 fault_id : 5, fault_desc : \\xE9\\xE2\\x80\\xA8, status : "
            "passed, event_msg : m\n");
}

TEST(RecordDir, MissingDirectoryIsCreatedWithParentsAnd0744OnTheLast) {
  TempDir tmp;
  const mode_t old_umask = umask(0077);  // the mode is set, not left to the umask
  for (const std::string rel : {"a/b/c", "d/e/"}) {
    SCOPED_TRACE(rel);
    const fs::path dir = tmp.path() / rel;
    EXPECT_EQ(PrepareRecordDir(dir), RecordDirResult::kReady);
    const fs::path last = rel.back() == '/' ? dir.parent_path() : dir;
    ASSERT_TRUE(fs::is_directory(last));
    EXPECT_EQ(Mode(last), 0744u);
  }
  umask(old_umask);
}

TEST(RecordDir, ExistingDirectoryKeepsItsModeAndOtherThingsAreRefused) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "kept";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0701), fs::perm_options::replace);
  EXPECT_EQ(PrepareRecordDir(dir), RecordDirResult::kReady);
  EXPECT_EQ(Mode(dir), 0701u);

  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(PrepareRecordDir(file), RecordDirResult::kNotDirectory);
  EXPECT_EQ(ReadFile(file), "x");

  // A path through a regular file is a file-system error for the caller.
  EXPECT_THROW(PrepareRecordDir(file / "sub"), fs::filesystem_error);
}

// Several starts racing to create one directory all find it usable.
TEST(RecordDir, DirectoryMadeMeanwhileCountsAsReady) {
  TempDir tmp;
  for (int round = 0; round < 50; ++round) {
    const fs::path dir = tmp.path() / ("race" + std::to_string(round)) / "rec";
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        if (PrepareRecordDir(dir) == RecordDirResult::kReady) ++ready;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(ready, 6) << "round " << round;
  }
}

}  // namespace
