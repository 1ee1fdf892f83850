#include "base/errno.h"

#include <array>
#include <cstring>

namespace hushmere::base {
namespace {

// errno values in use on Linux stay well below this; others get a fresh value
// each time, which still carries the words but cannot be told by identity.
constexpr int kKnownCodes = 256;

std::string describe(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form: may return a static string
  std::string msg = text ? text : "unknown error";
  // "Broken pipe" -> "broken pipe", but an acronym such as "RFS specific
  // error" keeps its case.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

struct Table {
  Table() {
    for (int code = 0; code < kKnownCodes; ++code) errors[static_cast<size_t>(code)] = Error::New(describe(code));
  }
  std::array<Error, kKnownCodes> errors;
};

const Table& table() {
  // Never destroyed: an error value may be used by whatever still runs while
  // the process exits.
  static const Table* t = new Table();
  return *t;
}

}  // namespace

Error Errno(int code) {
  if (code >= 0 && code < kKnownCodes) return table().errors[static_cast<size_t>(code)];
  return Error::New(describe(code));
}

Error ErrnoError(const std::string& op, int code) { return Error::Wrap(op, Errno(code)); }

bool IsErrno(const Error& err, int code) {
  return code >= 0 && code < kKnownCodes && Is(err, table().errors[static_cast<size_t>(code)]);
}

}  // namespace hushmere::base
