// Record lines and the record directory, without DDS.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostic_center/record_dir.h"
#include "diagnostic_center/record_file.h"
#include "diagnostic_center/record_line.h"
#include "temp_dir.h"
#include "utf8_cases.h"

namespace {

// Runs after each mkdirat that made something, with its arguments: the
// place where a test swaps what was just made for something else.
std::function<void(int, const char*)> after_mkdirat;

}  // namespace

// Every mkdirat of this test program, the record directory's included.
extern "C" int mkdirat(int dir_fd, const char* path, mode_t mode) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, dir_fd, path, mode));
  if (rc == 0 && after_mkdirat) after_mkdirat(dir_fd, path);
  return rc;
}

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

namespace fs = std::filesystem;
using fault_recorder::FormatRecordLine;
using fault_recorder::RecordDir;
using fault_recorder::RecordDirResult;
using fault_recorder::RecordFile;

constexpr long kTmpfsMagic = 0x01021994;

// Start-up's check of `dir`; the opened directory is closed.
RecordDirResult PrepareRecordDir(const fs::path& dir) {
  RecordDir record_dir(dir);
  int fd = -1;
  const RecordDirResult result = fault_recorder::PrepareRecordDir(record_dir, &fd);
  if (fd >= 0) ::close(fd);
  return result;
}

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

// Nothing can be made through a symlink that leads nowhere: at the
// directory's name as among its parents, it is a file-system error naming
// the path, and nothing is made where the link points. Only a directory
// made and removed again before it was opened is "not created".
TEST(RecordDir, ADanglingSymlinkIsAnErrorAndADirectoryRemovedAtOnceIsNotCreated) {
  TempDir tmp;
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  for (const fs::path& dir : {tmp.path() / "dangling", tmp.path() / "dangling" / "rec"}) {
    SCOPED_TRACE(dir);
    try {
      PrepareRecordDir(dir);
      ADD_FAILURE() << "not refused";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.path1(), dir);
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "nowhere")));
  }

  after_mkdirat = [](int parent, const char* made) {
    after_mkdirat = nullptr;
    ASSERT_EQ(::unlinkat(parent, made, AT_REMOVEDIR), 0);
  };
  EXPECT_EQ(PrepareRecordDir(tmp.path() / "removed"), RecordDirResult::kNotCreated);
  EXPECT_EQ(after_mkdirat, nullptr) << "the directory was never made";
  after_mkdirat = nullptr;
}

// The directory-making step with something of another user's swapped in
// right after mkdirat made the directory (as a local user who may write the
// parent can): a symlink is never followed and the failure names it; a
// directory is used as it is, with its mode. What a symlink points to keeps
// its mode and gets nothing made in it. At start-up and when the directory
// is made again while running; on a disk and on tmpfs. Root only: what is
// swapped in is given to nobody.
class RecordDirSwap : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user";
    fs::path root = test_support::DiskTempRoot();
    if (GetParam() == "tmpfs") {
      struct statfs info {};
      if (::statfs("/dev/shm", &info) != 0 || info.f_type != kTmpfsMagic) GTEST_SKIP();
      root = "/dev/shm";
    }
    tmp_ = std::make_unique<TempDir>("dc_record_dir_", root);
  }
  void TearDown() override { after_mkdirat = nullptr; }

  std::unique_ptr<TempDir> tmp_;
};

constexpr uid_t kNobody = 65534;

uid_t Owner(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_uid;
}

TEST_P(RecordDirSwap, WhatIsSwappedInForTheNewDirectoryIsNeverChangedOrFollowed) {
  const fs::path victim_file = tmp_->path() / "victim_file";
  WriteFile(victim_file, "secret");
  fs::permissions(victim_file, fs::perms(0600), fs::perm_options::replace);
  const fs::path victim_dir = tmp_->path() / "victim_dir";
  fs::create_directory(victim_dir);
  fs::permissions(victim_dir, fs::perms(0700), fs::perm_options::replace);
  struct Case {
    const char* name;
    fs::path link_to;  // a symlink to it is swapped in; empty: a directory (0700)
  } cases[] = {
      {"symlink to a file", victim_file},
      {"symlink to a directory", victim_dir},
      {"directory", {}},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (bool running : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (running ? ", made again" : ", at start-up"));
      const fs::path dir = tmp_->path() / ("rec" + std::to_string(round++));
      RecordFile file;
      if (running) {
        file.Reset(RecordDir(dir), -1, "base");
        ASSERT_TRUE(file.BeginBatch().ready);
        ASSERT_TRUE(fs::remove_all(dir));
      }
      const std::string name = dir.filename().string();
      after_mkdirat = [&](int parent, const char* made) {
        if (name != made) return;
        after_mkdirat = nullptr;
        ASSERT_EQ(::unlinkat(parent, made, AT_REMOVEDIR), 0);
        if (c.link_to.empty()) {
          ASSERT_EQ(::mkdirat(parent, made, 0700), 0);
        } else {
          ASSERT_EQ(::symlinkat(c.link_to.c_str(), parent, made), 0);
        }
        ASSERT_EQ(::fchownat(parent, made, kNobody, kNobody, AT_SYMLINK_NOFOLLOW), 0);
      };
      const bool refused = !c.link_to.empty();
      if (running) {
        const fault_recorder::BatchStart begun = file.BeginBatch();
        EXPECT_EQ(begun.ready, !refused);
        if (refused) {
          EXPECT_EQ(begun.err, ELOOP);
          EXPECT_EQ(begun.link, dir);
        }
      } else if (refused) {
        try {
          PrepareRecordDir(dir);
          ADD_FAILURE() << "not refused";
        } catch (const fs::filesystem_error& e) {
          EXPECT_EQ(e.path1(), dir);
          EXPECT_NE(std::string(e.what()).find("is a symbolic link"), std::string::npos)
              << e.what();
        }
      } else {
        EXPECT_EQ(PrepareRecordDir(dir), RecordDirResult::kReady);
      }
      EXPECT_EQ(after_mkdirat, nullptr) << "the directory was never made";
      EXPECT_EQ(Mode(victim_file), 0600u);
      EXPECT_EQ(Mode(victim_dir), 0700u);
      EXPECT_EQ(ReadFile(victim_file), "secret");
      EXPECT_TRUE(fs::is_empty(victim_dir));
      if (!refused) {
        EXPECT_EQ(Mode(dir), 0700u);
        EXPECT_EQ(Owner(dir), kNobody);
      }
    }
  }
}

// A parent of the record directory replaced by another user's symlink
// while running: nothing is made in the link's target.
TEST_P(RecordDirSwap, AParentReplacedByASymlinkIsNeverFollowed) {
  const fs::path parent = tmp_->path() / "a";
  const fs::path dir = parent / "rec";
  const fs::path other = tmp_->path() / "other";
  fs::create_directory(other);
  RecordFile file;
  file.Reset(RecordDir(dir), -1, "base");
  ASSERT_TRUE(file.BeginBatch().ready);
  fs::rename(parent, tmp_->path() / "a.real");
  fs::create_directory_symlink(other, parent);
  ASSERT_EQ(::lchown(parent.c_str(), kNobody, kNobody), 0);
  const fault_recorder::BatchStart begun = file.BeginBatch();
  EXPECT_FALSE(begun.ready);
  EXPECT_EQ(begun.err, ELOOP);
  EXPECT_EQ(begun.link, parent);
  EXPECT_TRUE(fs::is_empty(other));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RecordDirSwap, ::testing::Values("disk", "tmpfs"),
                         [](const auto& info) { return info.param; });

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
