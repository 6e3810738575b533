// The record file class on its own, on a disk file system and on tmpfs:
// what it does when its name or its directory changes hands, and how it
// shares its file with another writer. No node, no clock.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "diagnostic_center/record_file.h"
#include "temp_dir.h"

namespace {

// When set, takes the place of the next write() of this test program.
std::function<ssize_t(int, const void*, size_t)> next_write;

ssize_t RealWrite(int fd, const void* data, size_t size) {
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (next_write) {
    const auto replaced = std::move(next_write);
    next_write = nullptr;
    return replaced(fd, data, size);
  }
  return RealWrite(fd, data, size);
}

namespace {

namespace fs = std::filesystem;
using fault_recorder::RecordDir;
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
    file_.Reset(RecordDir(dir_), -1, "base");
  }
  void TearDown() override { next_write = nullptr; }

  // One batch of whole lines; returns EndBatch's result.
  static int Batch(RecordFile& file, const std::string& lines) {
    const fault_recorder::BatchStart begun = file.BeginBatch();
    EXPECT_TRUE(begun.ready && !begun.unchecked) << std::strerror(begun.err);
    if (!begun.ready) return begun.err;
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
    file.Reset(RecordDir(dir), -1, "base");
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

// A record directory renamed while running is left for the one its path
// now names (made again when none is there), so that the lines go where
// the path line says; the renamed one keeps what it had.
TEST_P(HeldRecordFileTest, ARenamedDirectoryIsLeftForTheOneAtItsPath) {
  ASSERT_EQ(Batch(file_, "one\n"), 0);
  fs::rename(dir_, tmp_->path() / "rec.old");
  fs::create_directory(dir_);
  ASSERT_EQ(Batch(file_, "two\n"), 0);
  fs::rename(dir_, tmp_->path() / "rec.older");
  ASSERT_EQ(Batch(file_, "three\n"), 0);
  EXPECT_EQ(file_.Path(), dir_ / "base");
  EXPECT_EQ(ReadFile(tmp_->path() / "rec.old" / "base"), "one\n");
  EXPECT_EQ(ReadFile(tmp_->path() / "rec.older" / "base"), "two\n");
  EXPECT_EQ(ReadFile(dir_ / "base"), "three\n");
}

// Once running, a symlink put in on the record directory's path is
// followed only when root or this user owns it (an administrator who moved
// the directory and left a link behind): the lines go on where the path
// names, through links in the link's target too. Anybody else's link, on
// the path or on a link's way, is never followed: the batch fails naming
// it, until it is gone and the directory is made again. Nothing is made
// through a link, and a loop of links fails. A directory that was a
// symlink from the start is the user's choice and is written through.
TEST_P(HeldRecordFileTest, ASymlinkPutInWhileRunningIsFollowedOnlyWhenRootOrThisUserOwnsIt) {
  constexpr uid_t kNobody = 65534;
  const auto own_link = [](const fs::path& to, const fs::path& at) {
    fs::create_directory_symlink(to, at);
  };
  const auto others_link = [](const fs::path& to, const fs::path& at) {
    fs::create_directory_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
  };
  // In each case the record directory is <case>/p/rec with "one\n" written;
  // `change` acts in <case>, then "two\n" is written.
  struct Case {
    const char* name;
    bool other_user;  // gives a link to nobody: root only
    std::function<void(const fs::path&)> change;
    int err;            // of the second batch; 0: ready
    const char* link;   // err is ELOOP: the link named, in <case>
    const char* file;   // ready: where the lines are now, in <case>
    const char* lines;  // and what that file holds
  } cases[] = {
      {"own absolute link to the moved directory", false,
       [&](const fs::path& at) {
         fs::create_directories(at / "disk2");
         fs::rename(at / "p/rec", at / "disk2/rec");
         own_link(at / "disk2/rec", at / "p/rec");
       },
       0, "", "disk2/rec/base", "one\ntwo\n"},
      {"own relative link to a copy of the directory", false,
       [&](const fs::path& at) {
         fs::create_directories(at / "disk2/rec");
         fs::copy_file(at / "p/rec/base", at / "disk2/rec/base");
         fs::remove_all(at / "p/rec");
         own_link("../disk2/rec", at / "p/rec");
       },
       0, "", "disk2/rec/base_2", "two\n"},
      {"own link in the parent's place, through an own link", false,
       [&](const fs::path& at) {
         fs::rename(at / "p", at / "p.real");
         own_link("p.real", at / "hop");
         own_link(at / "hop", at / "p");
       },
       0, "", "p.real/rec/base", "one\ntwo\n"},
      {"another user's link in the directory's place", true,
       [&](const fs::path& at) {
         fs::create_directory(at / "other");
         fs::rename(at / "p/rec", at / "rec.real");
         others_link(at / "other", at / "p/rec");
       },
       ELOOP, "p/rec", "", ""},
      {"another user's link on an own link's way", true,
       [&](const fs::path& at) {
         fs::create_directory(at / "other");
         fs::rename(at / "p", at / "p.real");
         others_link(at / "other", at / "hop");
         own_link("hop", at / "p");
       },
       ELOOP, "hop", "", ""},
      {"own link that leads nowhere", false,
       [&](const fs::path& at) {
         fs::rename(at / "p/rec", at / "rec.real");
         own_link(at / "nowhere", at / "p/rec");
       },
       ENOENT, "", "", ""},
      {"loop of own links", false,
       [&](const fs::path& at) {
         fs::rename(at / "p/rec", at / "rec.real");
         own_link("loop", at / "p/loop");
         own_link("loop", at / "p/rec");
       },
       ELOOP, "", "", ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_user && ::geteuid() != 0) continue;
    const fs::path at = tmp_->path() / ("case" + std::to_string(round++));
    fs::create_directories(at / "p/rec");
    RecordFile file;
    file.Reset(RecordDir(at / "p/rec"), -1, "base");
    ASSERT_EQ(Batch(file, "one\n"), 0);
    c.change(at);
    const fault_recorder::BatchStart begun = file.BeginBatch();
    EXPECT_EQ(begun.err, c.err) << std::strerror(begun.err);
    EXPECT_EQ(begun.link, *c.link ? at / c.link : fs::path());
    if (c.err == 0) {
      ASSERT_TRUE(begun.ready);
      file.Append("two\n");
      ASSERT_EQ(file.EndBatch(), 0);
      EXPECT_EQ(file.Path(), at / "p/rec" / fs::path(c.file).filename());
      EXPECT_EQ(ReadFile(at / c.file), c.lines);
      continue;
    }
    EXPECT_FALSE(begun.ready);
    EXPECT_FALSE(fs::exists(at / "nowhere"));
    if (fs::exists(at / "other")) {
      EXPECT_TRUE(fs::is_empty(at / "other"));
    }
    EXPECT_EQ(ReadFile(at / "rec.real/base") + ReadFile(at / "p.real/rec/base"), "one\n");
    if (std::string(c.link) == "p/rec") {
      // Once the link is gone, the directory is made again.
      fs::remove(at / c.link);
      ASSERT_EQ(Batch(file, "three\n"), 0);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at / "p/rec")));
      EXPECT_EQ(ReadFile(at / "p/rec/base"), "three\n");
    }
  }

  // Whoever owns it.
  const fs::path other = tmp_->path() / "other";
  fs::create_directory(other);
  const fs::path link = tmp_->path() / "link";
  if (::geteuid() == 0) {
    others_link(other, link);
  } else {
    own_link(other, link);
  }
  RecordFile linked;
  linked.Reset(RecordDir(link), -1, "base");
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

// A write that goes in short ends the batch: the rest of the line is never
// written after it (another writer's bytes could land between), and the
// part line is cut back while the file still ends with it: to the node's
// last whole line, or to the end of another writer's bytes that landed
// before the write. Bytes another writer appended after it stay.
TEST_P(HeldRecordFileTest, AShortWriteIsCutBackAndNeverFinished) {
  struct Case {
    const char* name;
    const char* before;  // another writer's bytes appended before the write
    size_t fits;         // bytes of "line1\nline2\n" that go in
    const char* after;   // another writer's bytes appended right after it
    const char* file;    // then
  } cases[] = {
      {"alone, in the second line", "", 8, "", "line1\n"},
      {"alone, in the first line", "", 3, "", ""},
      {"another writer before, in the first line", "THEIRS\n", 4, "", "THEIRS\n"},
      {"another writer before, in the second line", "THEIRS\n", 8, "", "THEIRS\nline1\n"},
      {"another writer after", "", 8, "FOREIGN", "line1\nliFOREIGN"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFile file;
    file.Reset(RecordDir(dir_), -1, "short" + std::to_string(round++));
    ASSERT_TRUE(file.BeginBatch().ready);
    const fs::path path = file.Path();
    AppendAsAnotherWriter(path, c.before);
    next_write = [&](int fd, const void* data, size_t size) {
      const ssize_t n = RealWrite(fd, data, std::min(size, c.fits));
      const int fd2 = ::open(path.c_str(), O_WRONLY | O_APPEND);
      RealWrite(fd2, c.after, std::strlen(c.after));
      ::close(fd2);
      return n;
    };
    file.Append("line1\nline2\n");
    EXPECT_EQ(file.EndBatch(), RecordFile::kShortWrite);
    EXPECT_EQ(ReadFile(path), c.file);
    // The next line starts a line of its own.
    ASSERT_EQ(Batch(file, "line3\n"), 0);
    EXPECT_EQ(ReadFile(path), c.file + std::string(*c.after ? "\n" : "") + "line3\n");
  }
}

// A file size limit stops a write short at the limit, which is told as
// "File too large"; with the part line cut back the file holds whole lines.
TEST_P(HeldRecordFileTest, AFileSizeLimitIsToldAsTheReason) {
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit limited = unlimited;
  limited.rlim_cur = 10;
  ASSERT_TRUE(file_.BeginBatch().ready);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  file_.Append("line1\nline2\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  EXPECT_EQ(file_.EndBatch(), EFBIG);
  EXPECT_EQ(ReadFile(file_.Path()), "line1\n");
  ::signal(SIGXFSZ, old_handler);
}

// A node that is not root, with its record directory, its parent or the
// parent's parent made unsearchable (chmod 000): the name or the path
// cannot be checked,
// and the lines go on into the file held open, which is still the node's
// own. Run in a child process that drops to nobody first (tests run as
// root in CI).
TEST_P(HeldRecordFileTest, ANameThatCannotBeCheckedKeepsTheHeldFile) {
  const fs::path parent = tmp_->path() / "p";
  const fs::path dir = parent / "rec";
  fs::create_directories(dir);
  if (::geteuid() == 0) {
    for (const fs::path& p : {tmp_->path(), parent, dir})
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  int round = 0;
  for (const fs::path& denied : {dir, parent, tmp_->path()}) {
    SCOPED_TRACE(denied);
    const std::string name = "file" + std::to_string(round++);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exits with the number of the step that went wrong.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
      RecordFile file;
      file.Reset(RecordDir(dir), -1, name);
      if (!file.BeginBatch().ready) ::_exit(2);
      file.Append("one\n");
      if (file.EndBatch() != 0) ::_exit(3);
      if (::chmod(denied.c_str(), 0) != 0) ::_exit(4);
      for (const char* line : {"two\n", "three\n"}) {
        const fault_recorder::BatchStart begun = file.BeginBatch();
        if (!begun.ready || !begun.unchecked || begun.err != EACCES) ::_exit(5);
        file.Append(line);
        if (file.EndBatch() != 0) ::_exit(6);
      }
      if (::chmod(denied.c_str(), 0755) != 0) ::_exit(7);
      const fault_recorder::BatchStart begun = file.BeginBatch();
      if (!begun.ready || begun.unchecked) ::_exit(8);
      file.Append("four\n");
      ::_exit(file.EndBatch() == 0 ? 0 : 9);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(dir / name), "one\ntwo\nthree\nfour\n");
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HeldRecordFileTest, ::testing::Values("disk", "tmpfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
