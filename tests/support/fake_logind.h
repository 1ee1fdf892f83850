// A fake logind on a private bus (given to the daemon as its system bus): it
// owns org.freedesktop.login1, records each call of the manager's Suspend,
// Hibernate, PowerOff and LockSession with its argument ("Suspend(false)",
// "LockSession('')"), and answers it, or refuses it with an error reply.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"

namespace hushmere::testing {

class FakeLogind {
 public:
  // Throws when the name cannot be owned.
  explicit FakeLogind(const PrivateBus& bus);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Answers every call from now on with this error (name and message).
  void Refuse(const std::string& errorName, const std::string& message);
  // The calls so far, as "Member(args)" in GVariant text.
  std::vector<std::string> Calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hushmere::testing
