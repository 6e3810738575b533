/*
 * Runs a program in a forked child whose stdout and stderr go through pipes to two reader threads,
 * which append to shared strings under one mutex and wake one condition variable. WaitFor and its
 * text variants block on that variable until a predicate over the collected output holds. Stop
 * polls waitpid and, once the child is reaped, joins the readers so the output is complete. The
 * destructor SIGKILLs and reaps a child that was never reaped before joining. RunToEnd chains
 * construction, a signal-less Stop and the output getters.
 */
#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> env_strings;
  // Inherited entries are kept unless env names them, then env's entries are added: env
  // {"ROS_DOMAIN_ID": "171"} drops the inherited ROS_DOMAIN_ID. An entry without '=' is matched by
  // its whole text.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (env.count(entry.substr(0, eq)) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which must not change until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    // The child points fds 1 and 2 at the write ends and closes all four originals, so only 1 and
    // 2 hold the pipes.
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // The parent drops its write ends so the readers see EOF once the child and anything it started
  // close theirs.
  close(out[1]);
  close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { Read(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The pipes close once the child (and anything it started) is gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Read(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    // A read result of 0 (EOF) or below ends the loop; each chunk is appended under the lock and
    // wakes every waiter.
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before the first wait and again on each wake; at the timeout its last
  // result is returned.
  return cv_.wait_for(lock, timeout, [&] { return pred(out_, err_); });
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                 timeout);
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                 timeout);
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  // sig 0 sends nothing and only waits.
  if (sig != 0) kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Joining after reaping makes Stdout and Stderr complete, but it blocks while a process the
      // child started still holds the pipes.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      // A child killed by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // On timeout the child stays unreaped, so a later Stop or the destructor still handles it.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout, std::string* out,
             std::string* err) {
  ChildProcess child(program, args, env);
  // A child still running at the timeout gives -1 here and is SIGKILLed by the destructor when
  // child goes out of scope.
  const int rc = child.Stop(0, timeout);
  if (out != nullptr) *out = child.Stdout();
  if (err != nullptr) *err = child.Stderr();
  return rc;
}
