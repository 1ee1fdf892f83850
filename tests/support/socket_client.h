// A small client of the control socket for tests and benchmarks: connect,
// send lines, read lines with a deadline. A test that serves the socket on
// its own thread's loop (the default GMainContext) sets PumpLoop: the client
// then iterates that loop whenever it would wait, so the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wait.h"

namespace hushmere::testing {

class SocketClient {
 public:
  // Connects to path ("@name" for an abstract address); null on failure, with
  // the reason in *error when given.
  static std::unique_ptr<SocketClient> Connect(const std::string& path, std::string* error = nullptr);
  explicit SocketClient(int fd) : fd_(fd) {}
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Writes all of data as it is; false when the connection refused it.
  bool Send(std::string_view data);
  // data followed by a line feed.
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }
  // The next line without its line feed; nullopt at the end of the stream, on
  // an error, or when nothing complete arrived before the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDefaultWait);
  // Sends line and reads the next line.
  std::optional<std::string> Request(std::string_view line, std::chrono::milliseconds timeout = kDefaultWait);
  // True once the server ended the stream (or reset it); lines still
  // arriving before the end are read and dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = kDefaultWait);
  // True when the stream ended or failed during a read.
  bool Ended() const { return ended_; }
  // Ends our side of the stream; reading still works.
  void ShutdownWrite();
  int Fd() const { return fd_; }
  // Iterate the default main context while waiting to send or to read.
  void PumpLoop(bool on = true) { pump_ = on; }

 private:
  // Reads what is there, waiting until the deadline; false once nothing more
  // can arrive or the deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool ended_ = false;
  bool pump_ = false;
};

}  // namespace hushmere::testing
