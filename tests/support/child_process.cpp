/*
 * Runs a program as a child through posix_spawn for tests. Its argument and environment arrays are
 * built before the spawn, and stdout and stderr are pointed at a file, a given descriptor, the
 * test's own streams or a pipe. Each pipe is drained by its own thread through Read, which appends
 * to out_ or err_ under mutex_, hands complete stdout lines to on_stdout_line and wakes cv_.
 * WaitForOutput and its helpers re-test the text on each wakeup. WaitExit polls waitpid, keeps the
 * status in status_ and joins the readers so the output is complete, and Stop, Running, the
 * destructor and RunToEnd all build on it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "temp_dir.h"

extern char** environ;

namespace test_support {

namespace {

// Inherited entries whose names are in options.env are dropped and re-added with the new values,
// so an override never appears twice. Names in unset_env are dropped outright.
std::vector<std::string> ChildEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find return npos, so the whole entry is taken as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) != 0) continue;
    if (std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
        options.unset_env.end())
      continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

// Sets up one stream of the child; the read end of a capture pipe goes to
// *read_fd (closed by the caller's reader thread).
void AddStream(posix_spawn_file_actions_t* actions, const Output& output, int target, int* read_fd,
               std::vector<int>* write_ends) {
  // The child opens the file itself, truncating it, with mode 0644 before umask. An inherited
  // stream gets no action, so the child keeps the test's descriptor.
  if (output.kind == Output::Kind::kFile) {
    posix_spawn_file_actions_addopen(actions, target, output.path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (output.kind == Output::Kind::kCaptured) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. dup2 clears that flag only on the copy at
    // target.
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(actions, fds[1], target);
    *read_fd = fds[0];
    // The parent must close its copy of the write end after the spawn; otherwise the reader would
    // never see end of file.
    write_ends->push_back(fds[1]);
  } else if (output.kind == Output::Kind::kDescriptor) {
    posix_spawn_file_actions_adddup2(actions, output.fd, target);
  }
}

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  if (options_.program.empty()) throw std::runtime_error("ChildProcess: no program given");
  // Everything is built before the spawn: the test process has threads.
  std::vector<std::string> argv_strings{options_.program};
  argv_strings.insert(argv_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  // These pointers point into argv_strings, which must not change until posix_spawn returns.
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(options_);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out_fd = -1;
  int err_fd = -1;
  std::vector<int> write_ends;
  // If the second pipe cannot be made, the ends already made for stdout are closed before the
  // error is rethrown.
  try {
    AddStream(&actions, options_.out, STDOUT_FILENO, &out_fd, &write_ends);
    AddStream(&actions, options_.err, STDERR_FILENO, &err_fd, &write_ends);
  } catch (...) {
    for (int fd : write_ends) close(fd);
    if (out_fd >= 0) close(out_fd);
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  // Last, so that relative output paths are the test's.
  if (!options_.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options_.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Every signal is reset to its default action and none is blocked, so the child inherits no
  // ignored or blocked signals from the test process.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn does not search PATH, so program must be a path to the executable.
  const int rc =
      posix_spawn(&pid_, options_.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the child now holds the write ends, so the readers see end of file once the child and
  // anything it started close them.
  for (int fd : write_ends) close(fd);
  // rc is an error number, not -1, so strerror(rc) gives the reason.
  if (rc != 0) {
    pid_ = -1;
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    throw std::runtime_error("cannot start " + options_.program + ": " + std::strerror(rc));
  }
  // The threads capture this, so the destructor must join them before the members go away.
  if (out_fd >= 0) out_reader_ = std::thread([this, out_fd] { Read(out_fd, &out_, true); });
  if (err_fd >= 0) err_reader_ = std::thread([this, err_fd] { Read(err_fd, &err_, false); });
}

// Builds Options positionally with both streams captured, no line callback and the other members
// empty.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : ChildProcess(
          Options{program, args, env, {}, "", Output::Captured(), Output::Captured(), nullptr}) {}

// A child still running is killed with SIGKILL, and the destructor waits up to 10 s for it.
ChildProcess::~ChildProcess() {
  if (Running()) {
    Signal(SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  // The pipes close once the child (and anything it started) is gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Reads until end of file or a read error, retrying on EINTR, and closes fd itself. For example,
// reads of "a\nb" then "c\n" give the callback the line "a" and then "bc".
void ChildProcess::Read(int fd, std::string* into, bool lines) {
  char buf[65536];
  // Byte offset in *into where the next unsplit line begins; a partial line waits there for its
  // newline.
  size_t line_start = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::vector<std::string> complete;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      into->append(buf, static_cast<size_t>(n));
      // Lines are cut under the lock, but the callback runs after it is released, so the callback
      // may call Stdout or Stderr without deadlocking.
      if (lines && options_.on_stdout_line) {
        for (size_t nl = into->find('\n', line_start); nl != std::string::npos;
             nl = into->find('\n', line_start)) {
          complete.push_back(into->substr(line_start, nl - line_start));
          line_start = nl + 1;
        }
      }
    }
    // Waiters are woken after every read, whether or not it completed a line.
    for (const std::string& line : complete) options_.on_stdout_line(line);
    cv_.notify_all();
  }
  close(fd);
}

// A file stream is read anew on each call. An inherited or descriptor stream has no text here and
// gives an empty string.
std::string ChildProcess::Text(const Output& output, const std::string& captured) const {
  switch (output.kind) {
    case Output::Kind::kCaptured:
      return captured;
    case Output::Kind::kFile:
      return ReadFile(output.path);
    case Output::Kind::kInherited:
    case Output::Kind::kDescriptor:
      break;
  }
  return "";
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Text(options_.out, out_);
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Text(options_.err, err_);
}

// pred runs with mutex_ held, so it must not call Stdout or Stderr. It returns false once timeout
// passes without pred holding.
bool ChildProcess::WaitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& pred,
    std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Each wakeup re-reads both streams before re-testing pred.
    if (pred(Text(options_.out, out_), Text(options_.err, err_))) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // Woken by each read; a file stream is looked at again every 10 ms.
    cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(10)));
  }
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForOutput([&](const std::string& out,
                           const std::string&) { return out.find(text) != std::string::npos; },
                       timeout);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForOutput([&](const std::string&,
                           const std::string& err) { return err.find(text) != std::string::npos; },
                       timeout);
}

// Returns the next complete stdout line after the byte offset lines_read_. A timeout returns an
// empty string, just as an empty line does. For example, with "x\ny\n" and lines_read_ at 0, the
// result is "x" and lines_read_ becomes 2.
std::string ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  std::string line;
  size_t cursor = lines_read_;
  WaitForOutput(
      [&](const std::string& out, const std::string&) {
        const auto nl = out.find('\n', cursor);
        if (nl == std::string::npos) return false;
        line = out.substr(cursor, nl - cursor);
        cursor = nl + 1;
        return true;
      },
      timeout);
  // cursor moves only when a whole line was found, so a timeout leaves the offset where it was.
  lines_read_ = cursor;
  return line;
}

// Returns false once the child has been reaped, so its pid is never signalled after that.
bool ChildProcess::Signal(int signal_number) {
  return pid_ > 0 && !status_ && kill(pid_, signal_number) == 0;
}

// Returns the stored status at once if the child is already reaped, and nullopt when no child was
// started. Otherwise it polls every 5 ms; a timeout of 0 polls once.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      // All output is in once the child is gone.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    // A waitpid error other than EINTR gives nullopt just as a timeout does.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls once, and may reap the child and join the readers as a side effect.
bool ChildProcess::Running() { return pid_ > 0 && !WaitExit(std::chrono::milliseconds(0)); }

// A signal_number of 0 only waits. The result is -1 on timeout, the exit code, or 128 plus the
// signal number, so SIGKILL (9) gives 137.
int ChildProcess::Stop(int signal_number, std::chrono::milliseconds timeout) {
  if (signal_number != 0) Signal(signal_number);
  const std::optional<int> status = WaitExit(timeout);
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// A child that outlives the timeout returns -1 with the output read so far and is killed when
// child goes out of scope.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
             std::string* out, std::string* err) {
  ChildProcess child(program, args, env);
  const int rc = child.Stop(0, timeout);
  if (out != nullptr) *out = child.Stdout();
  if (err != nullptr) *err = child.Stderr();
  return rc;
}

// Turns a raw waitpid status into text for failure messages; any other status is shown as the raw
// number.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace test_support
