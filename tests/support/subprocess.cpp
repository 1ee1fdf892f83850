/*
 * Starts a child with execve and collects its output. Stdout and stderr each come through a pipe
 * drained by a thread of its own, which splits the bytes into lines under mu_ and wakes cv_.
 * Output readers copy the line vectors under the same mutex. The text waits poll those copies
 * through WaitFor, while WaitOutputClosed blocks on cv_ until both readers reach end of stream.
 * WaitExit reaps with a non-blocking waitpid and caches the status. The destructor kills only a
 * child that was not yet reaped, then joins both readers.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace hushmere::testing {
namespace {

// The map keeps one entry per name, so a name that appears twice in environ keeps its last value.
// The result comes out sorted by name, and entries without '=' are dropped.
std::vector<std::string> buildEnv(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      // Unsetting a name that is not set does nothing.
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s += '\n';
    s += lines[i];
  }
  return s;
}

}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv, const EnvChanges& envChanges, bool withStdin) {
  // The pipe ends close at exec. The child keeps only the copies that dup2 places on 0, 1 and 2,
  // and those copies do not carry the close-on-exec flag.
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (withStdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The argument and environment arrays are built before fork. A child forked from a process with
  // running threads should only make async-signal-safe calls before execve.
  std::vector<std::string> env = buildEnv(envChanges);
  std::vector<char*> cargv, cenv;
  // cargv points into argv and cenv into env, so both vectors must stay alive and unchanged until
  // execve.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child starts with no signal blocked, whatever the test runner had.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would survive execve, so the child gets the default action back.
    signal(SIGPIPE, SIG_DFL);
    int in = withStdin ? inPipe[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // execve does no PATH search, so argv[0] must be a path.
    execve(cargv[0], cargv.data(), cenv.data());
    // Status 127 marks a failed exec. _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  // Closing the parent's write ends lets each reader see end of stream once the child's copies
  // close. Without this, readLoop would never return and the destructor's joins would hang.
  close(outPipe[1]);
  close(errPipe[1]);
  if (withStdin) {
    close(inPipe[0]);
    stdinFd_ = inPipe[1];
  }
  // Each thread owns its read end and closes it when done. The threads capture this, and the
  // deleted copy constructor also keeps the object from being moved.
  outReader_ = std::thread([this, fd = outPipe[0]] { readLoop(fd, &out_, &outClosed_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { readLoop(fd, &err_, &errClosed_); });
}

Subprocess::~Subprocess() {
  // Only an unreaped child is signalled, because after WaitExit has reaped it, pid_ may name some
  // other process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(30));
  }
  CloseStdin();
  // Each join returns only after its pipe reaches end of stream.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Subprocess::readLoop(int fd, std::vector<std::string>* lines, bool* closed) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    // Lines are cut as soon as their line feed arrives. The lock is taken per line, so waiters can
    // see each line while later bytes are still being read.
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines->push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // At end of stream an unterminated tail becomes a last line, so "a\nb" followed by EOF gives "a"
  // and "b".
  if (!partial.empty()) lines->push_back(partial);
  *closed = true;
  // Setting the flag and notifying under the lock is what wakes WaitOutputClosed.
  cv_.notify_all();
}

void Subprocess::Signal(int sig) { ::kill(pid_, sig); }

void Subprocess::WriteStdin(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  // Nothing is written once stdin is closed or when it was never piped.
  while (left > 0 && stdinFd_ >= 0) {
    ssize_t n = ::write(stdinFd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest of data without any report.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Subprocess::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // Resetting to -1 lets the destructor call CloseStdin again after a caller already did.
  stdinFd_ = -1;
}

std::vector<std::string> Subprocess::StdoutLines() const {
  // The copy is made under the lock, so the caller gets a stable snapshot while the reader thread
  // keeps appending.
  std::lock_guard lock(mu_);
  return out_;
}
std::vector<std::string> Subprocess::StderrLines() const {
  std::lock_guard lock(mu_);
  return err_;
}
std::string Subprocess::Stdout() const { return join(StdoutLines()); }
std::string Subprocess::Stderr() const { return join(StderrLines()); }

std::vector<std::string> Subprocess::StderrWith(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& l : StderrLines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  // The readers only notify cv_, so this re-reads every stderr line each time WaitFor polls, about
  // every 2 ms.
  return WaitFor([&] { return !StderrWith(text).empty(); }, timeout);
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        for (const auto& l : StdoutLines()) {
          if (l.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

std::optional<int> Subprocess::WaitExit(std::chrono::milliseconds timeout) {
  // The cached status answers repeat calls; once the child is reaped, waitpid would find nothing
  // to return.
  if (status_) return status_;
  bool done = WaitFor(
      [&] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // A child killed by a signal maps to 128 plus the signal number: SIGKILL (9) gives 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  if (!done) return std::nullopt;
  return status_;
}

bool Subprocess::WaitOutputClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return outClosed_ && errClosed_; });
}

RunResult Run(std::vector<std::string> argv, const EnvChanges& env, std::chrono::milliseconds timeout) {
  Subprocess p(std::move(argv), env);
  RunResult r;
  // On a timeout st is empty and status becomes -1. The child is still running, so the output wait
  // below lasts up to ten seconds unless it closed both streams, and p's destructor then kills it.
  auto st = p.WaitExit(timeout);
  // After the exit, the readers may still hold unread bytes, so this wait lets out and err include
  // the last lines.
  p.WaitOutputClosed(std::chrono::seconds(10));
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace hushmere::testing
