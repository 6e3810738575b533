// The record file class on its own, on a disk file system and on tmpfs:
// what it does when its name or its directory changes hands, and how it
// shares its file with another writer. No node, no clock.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "diagnostic_center/fault_recorder.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fault_recorder::RecordFile;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

constexpr long kTmpfsMagic = 0x01021994;

// The roots the tests run under: the build tree's disk, and tmpfs.
fs::path Root(const std::string& kind) {
  if (kind == "disk") return test_support::DiskTempRoot();
  return "/dev/shm";
}

void AppendAsAnotherWriter(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class HeldRecordFileTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const fs::path root = Root(GetParam());
    struct statfs fs_info {};
    if (GetParam() == "tmpfs" &&
        (::statfs(root.c_str(), &fs_info) != 0 || fs_info.f_type != kTmpfsMagic)) {
      GTEST_SKIP() << root << " is not a tmpfs here";
    }
    tmp_ = std::make_unique<TempDir>("dc_record_file_", root);
    dir_ = tmp_->path() / "rec";
    fs::create_directory(dir_);
    file_.Reset(dir_, "base");
  }

  // One batch of whole lines; returns EndBatch's result.
  static int Batch(RecordFile& file, const std::string& lines) {
    const int err = file.BeginBatch();
    EXPECT_EQ(err, 0) << std::strerror(err);
    if (err != 0) return err;
    file.Append(lines);
    return file.EndBatch();
  }

  std::unique_ptr<TempDir> tmp_;
  fs::path dir_;     // the record directory
  RecordFile file_;  // "base" in it
};

// Whatever takes the file's name is left as it is, and never written:
// before the first line (the name taken at start-up) and after the file
// was removed while running. On a disk, a file made right after the
// removal gets the removed file's inode number.
TEST_P(HeldRecordFileTest, ATakenNameIsLeftAloneAndTheNextFreeSuffixUsed) {
  const fs::path outside = tmp_->path() / "outside";
  const std::string outside_text = "outside\nno newline at the end";
  WriteFile(outside, outside_text);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::function<bool(const fs::path&)> left_alone;
  } cases[] = {
      {"someone's file", [](const fs::path& at) { WriteFile(at, "theirs\n"); },
       [](const fs::path& at) { return ReadFile(at) == "theirs\n"; }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
      {"directory", [](const fs::path& at) { fs::create_directory(at); },
       [](const fs::path& at) { return fs::is_empty(at); }},
      {"symlink to a file outside",
       [&outside](const fs::path& at) { fs::create_symlink(outside, at); },
       [&](const fs::path& at) {
         return fs::is_symlink(fs::symlink_status(at)) && ReadFile(outside) == outside_text;
       }},
      {"dangling symlink",
       [&outside](const fs::path& at) { fs::create_symlink(outside.string() + "_none", at); },
       [&outside](const fs::path& at) {
         return fs::is_symlink(fs::symlink_status(at)) && !fs::exists(outside.string() + "_none");
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_->path() / ("rec" + std::to_string(round++));
    fs::create_directory(dir);
    RecordFile file;
    file.Reset(dir, "base");
    c.place(dir / "base");
    ASSERT_EQ(Batch(file, "first\n"), 0);
    EXPECT_EQ(file.Path(), dir / "base_2");
    EXPECT_EQ(ReadFile(dir / "base_2"), "first\n");

    ASSERT_TRUE(fs::remove(dir / "base_2"));
    c.place(dir / "base_2");
    ASSERT_EQ(Batch(file, "second\n"), 0);
    EXPECT_EQ(file.Path(), dir / "base_3");
    EXPECT_EQ(ReadFile(dir / "base_3"), "second\n");
    EXPECT_TRUE(c.left_alone(dir / "base")) << c.name;
    EXPECT_TRUE(c.left_alone(dir / "base_2")) << c.name;
  }
}

// A file removed or renamed while running is made again under its name;
// the renamed one keeps what it had.
TEST_P(HeldRecordFileTest, RemovedOrRenamedFileIsMadeAgainUnderItsName) {
  ASSERT_EQ(Batch(file_, "one\n"), 0);
  fs::rename(dir_ / "base", dir_ / "moved");
  ASSERT_EQ(Batch(file_, "two\n"), 0);
  ASSERT_TRUE(fs::remove(dir_ / "base"));
  ASSERT_EQ(Batch(file_, "three\n"), 0);
  EXPECT_EQ(file_.Path(), dir_ / "base");
  EXPECT_EQ(ReadFile(dir_ / "moved"), "one\n");
  EXPECT_EQ(ReadFile(dir_ / "base"), "three\n");
}

// Once running, a symlink put where the record directory was is never
// followed: a renamed directory keeps the lines, a removed one is made
// again only as a real directory. A directory that was a symlink from the
// start is the user's choice and is written through.
TEST_P(HeldRecordFileTest, ASymlinkThatReplacedTheDirectoryIsNeverFollowed) {
  const fs::path rec = dir_;
  const fs::path other = tmp_->path() / "other";
  fs::create_directory(other);
  RecordFile& file = file_;
  ASSERT_EQ(Batch(file, "one\n"), 0);

  fs::rename(rec, tmp_->path() / "rec.real");
  fs::create_directory_symlink(other, rec);
  ASSERT_EQ(Batch(file, "two\n"), 0);
  EXPECT_EQ(ReadFile(tmp_->path() / "rec.real" / "base"), "one\ntwo\n");
  EXPECT_TRUE(fs::is_empty(other));

  fs::remove_all(tmp_->path() / "rec.real");
  // Refused (a symlink is not a directory to open without following it).
  EXPECT_EQ(file.BeginBatch(), ENOTDIR);
  EXPECT_TRUE(fs::is_empty(other));
  fs::remove(rec);
  ASSERT_EQ(Batch(file, "three\n"), 0);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(rec)));
  EXPECT_EQ(ReadFile(rec / "base"), "three\n");

  const fs::path link = tmp_->path() / "link";
  fs::create_directory_symlink(other, link);
  RecordFile linked;
  linked.Reset(link, "base");
  ASSERT_EQ(Batch(linked, "through the link\n"), 0);
  EXPECT_EQ(ReadFile(other / "base"), "through the link\n");
}

// Another writer's line without its newline is ended before the next
// line, so every line still starts with its time; a terminated one gets
// nothing added.
TEST_P(HeldRecordFileTest, AnotherWritersUnterminatedLineIsEndedFirst) {
  ASSERT_EQ(Batch(file_, "a\n"), 0);
  AppendAsAnotherWriter(dir_ / "base", "FOREIGN");
  ASSERT_EQ(Batch(file_, "b\n"), 0);
  AppendAsAnotherWriter(dir_ / "base", "whole\n");
  ASSERT_EQ(Batch(file_, "c\n"), 0);
  EXPECT_EQ(ReadFile(dir_ / "base"), "a\nFOREIGN\nb\nwhole\nc\n");
}

// After a write that failed part-way the part line is cut back only while
// the file ends where the recorder's own write left it: bytes another
// writer appended meanwhile stay.
TEST_P(HeldRecordFileTest, ACutBackNeverTakesAnotherWritersBytes) {
  const fs::path dir = dir_;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit limited = unlimited;
  limited.rlim_cur = 10;
  for (bool other_writes : {false, true}) {
    SCOPED_TRACE(other_writes ? "another writer appended" : "alone");
    RecordFile file;
    file.Reset(dir, other_writes ? "shared" : "alone");
    ASSERT_EQ(file.BeginBatch(), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    file.Append("line1\nline2\n");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    if (other_writes) AppendAsAnotherWriter(file.Path(), "THEIRS\n");
    EXPECT_EQ(file.EndBatch(), EFBIG);
    EXPECT_EQ(ReadFile(file.Path()), other_writes ? "line1\nlineTHEIRS\n" : "line1\n");
    ASSERT_EQ(Batch(file, "line3\n"), 0);
    EXPECT_EQ(ReadFile(file.Path()),
              other_writes ? "line1\nlineTHEIRS\nline3\n" : "line1\nline3\n");
  }
  ::signal(SIGXFSZ, old_handler);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HeldRecordFileTest, ::testing::Values("disk", "tmpfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
