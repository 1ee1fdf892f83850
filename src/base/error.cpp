/*
 * Builds errors as immutable shared nodes, each holding its full message and the node it wraps.
 * Errors are told apart by node identity, never by text.
 */
#include "base/error.h"

namespace hushmere::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  // The new message already contains the cause's text, but the cause's node is kept as the link so
  // that Is can still find it.
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)}));
}

const std::string& Error::Message() const {
  static const std::string* const kEmpty = new std::string();  // never destroyed: tasks may outlive main
  return node_ ? node_->message : *kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace hushmere::base
