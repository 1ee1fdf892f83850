// A child process with its stdout and stderr read line by line on threads of
// their own, for driving the built programs and a private dbus-daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace hushmere::testing {

// The current environment with changes: a value sets, std::nullopt unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Subprocess {
 public:
  // Starts argv[0] (a path) with the environment changed as given. stdin is
  // /dev/null unless withStdin, in which case WriteStdin/CloseStdin feed it.
  Subprocess(std::vector<std::string> argv, const EnvChanges& env = {}, bool withStdin = false);
  ~Subprocess();  // kills the child if it still runs, and reaps it
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  void WriteStdin(const std::string& data);
  void CloseStdin();

  std::vector<std::string> StdoutLines() const;
  std::vector<std::string> StderrLines() const;
  std::string Stdout() const;  // all of it, lines joined with '\n'
  std::string Stderr() const;
  // Waits for a stderr (or stdout) line containing text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = kDefaultWait) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = kDefaultWait) const;
  // Stderr lines containing text.
  std::vector<std::string> StderrWith(const std::string& text) const;

  // Waits for the exit; the exit status, 128+signal when killed, or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kDefaultWait);
  // True once the child has ended (and was reaped by WaitExit).
  bool Exited() const { return status_.has_value(); }
  // Waits until both output streams reached their end.
  bool WaitOutputClosed(std::chrono::milliseconds timeout = kDefaultWait);

 private:
  void readLoop(int fd, std::vector<std::string>* lines, bool* closed);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;  // guarded by mu_
  std::vector<std::string> err_;  // guarded by mu_
  bool outClosed_ = false;        // guarded by mu_
  bool errClosed_ = false;        // guarded by mu_
  std::thread outReader_;
  std::thread errReader_;
};

// Runs a program to its end and gives its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult Run(std::vector<std::string> argv, const EnvChanges& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace hushmere::testing
