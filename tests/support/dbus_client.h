// A D-Bus client for tests: method calls that expose the whole reply (method
// return or error reply, with its exact body), and a recorder of signals.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gio.h"
#include "wait.h"

namespace hushmere::testing {

struct Reply {
  bool ok = false;                 // a method return
  std::string errorName;           // set for an error reply
  std::string signature;           // the body's signature, empty when there is no body
  bus::GUniquePtr<GVariant> body;  // null when there is no body
  std::string transportError;      // no reply at all (timeout, closed connection)

  // The body printed by GVariant, e.g. "((true, 12, 10, false, 0),)".
  std::string Text() const;
};

// Calls method on destination and waits for the reply while pumping the
// default main context, so a service of this very process is served
// meanwhile: call it from the thread that runs that context (the test's main
// thread). args is a tuple (floating is sunk) or null.
Reply CallMethod(const GConnection& conn, const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* args = nullptr,
                 std::chrono::milliseconds timeout = kDefaultWait);

// Calls a method of the timer service ("quorvel.Dozewick" at "/quorvel/Dozewick").
Reply CallController(const GConnection& conn, const std::string& method, GVariant* args = nullptr);

// Records the signals on one object path and interface, from any sender, in
// the order they arrive on conn.
class SignalRecorder {
 public:
  SignalRecorder(GConnection conn, const std::string& path, const std::string& interface);
  ~SignalRecorder();

  struct Signal {
    std::string member;
    std::string signature;  // empty when the signal has no body
  };
  std::vector<Signal> Signals() const;
  std::vector<std::string> Members() const;
  size_t Count(const std::string& member) const;
  // Waits until member was seen at least n times, pumping the default
  // context meanwhile.
  bool WaitFor(const std::string& member, size_t n = 1, std::chrono::milliseconds timeout = kDefaultWait) const;
  // Makes sure every signal the bus routed to us before this call has been
  // recorded: the bus delivers in order, so a round trip to it is a barrier.
  // Pumps the default context while it waits.
  void Sync() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Signal> signals;  // guarded by mu
  };
  GConnection conn_;
  std::shared_ptr<State> state_;
  std::string rule_;
  unsigned filterId_ = 0;
};

// Everything that arrives on conn in arrival order: the replies to calls
// sent with Send, and the signals on one object path and interface. Tells
// whether a caller saw its reply before the signals its call caused.
class MessageLog {
 public:
  MessageLog(GConnection conn, const std::string& path, const std::string& interface);
  ~MessageLog();

  // Sends a call without waiting for its reply; gives the call's serial.
  uint32_t Send(const std::string& destination, const std::string& path, const std::string& interface,
                const std::string& method, GVariant* args = nullptr);

  struct Entry {
    enum Kind { kReply, kError, kSignal } kind;
    uint32_t serial;   // of the call a reply answers; 0 for a signal
    std::string name;  // the error name, or the signal's member
    bool operator==(const Entry&) const = default;
  };
  // The signals, and the replies to calls sent with Send (not those to other
  // calls on the same connection).
  std::vector<Entry> Entries() const;
  size_t Replies() const;  // replies and error replies among Entries
  // Waits for n replies in all, pumping the default context meanwhile.
  bool WaitForReplies(size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits for n entries in all, pumping likewise.
  bool WaitForEntries(size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Entry> entries;  // guarded by mu; every reply and signal
    std::set<uint32_t> sent;     // guarded by mu; serials of Send
  };
  GConnection conn_;
  std::shared_ptr<State> state_;
  std::string rule_;
  unsigned filterId_ = 0;
};

void PrintTo(const MessageLog::Entry& entry, std::ostream* os);

// Pretty text of entries for failure messages: "reply 3, signal TimerConfigured, ...".
std::string Describe(const std::vector<MessageLog::Entry>& entries);

}  // namespace hushmere::testing
