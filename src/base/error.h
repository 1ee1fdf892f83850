// Errors are values: an empty Error is success. An error keeps its message and
// the cause it wraps, so fixed errors can be recognised by identity anywhere in
// a chain of wrappings.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hushmere::base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string message);
  // "context: <cause message>"; the cause stays reachable for Is().
  static Error Wrap(std::string_view context, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  // Empty for success.
  const std::string& Message() const;
  // The wrapped error, or success when this error wraps nothing.
  Error Cause() const;

  // Identity, not equal text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err, or any cause in its chain, is target itself.
bool Is(const Error& err, const Error& target);

// A value with the error that may have kept it from being made. On error the
// value is default-constructed. Use with structured bindings:
//   auto [players, err] = service.GetPlayers();
// E is our Error unless a front-end reports failures in its own form.
template <typename T, typename E = Error>
struct [[nodiscard]] Result {
  T value{};
  E err{};
};

}  // namespace hushmere::base
