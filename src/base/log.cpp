/*
 * Formats log records and RFC 3339 timestamps in local time and hands each record to the sink. A
 * record is built whole before the lock is taken, so only the sink call is serialised, and the
 * standard-error sink keeps writing until every byte is out.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/quote.h"

namespace hushmere::base {
namespace {

std::tm localTm(WallTime t, int64_t* nanos) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  *nanos = (since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR drops the rest of the line.
      return;  // nowhere left to report a failed log write
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatRfc3339Millis(WallTime t) {
  int64_t nanos = 0;
  std::tm tm = localTm(t, &nanos);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(nanos / 1000000));
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff is in seconds east of UTC: -19800 gives off 19800, 19800/3600 = 5 hours and
  // (19800/60)%60 = 30 minutes, so "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string LogValue::Text() const {
  struct Visitor {
    // Strings go through LogText, which quotes them where needed.
    std::string operator()(const std::string& s) const { return LogText(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const TimePoint& t) const { return FormatRfc3339Millis(t.Wall()); }
  };
  return std::visit(Visitor{}, v_);
}

std::shared_ptr<Logger> Logger::Stderr() {
  return std::make_shared<Logger>([](std::string_view line) { writeAll(STDERR_FILENO, line); });
}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::Info(std::string_view message, LogAttrs attrs) { write("INFO", message, attrs); }
void Logger::Warn(std::string_view message, LogAttrs attrs) { write("WARN", message, attrs); }
void Logger::Error(std::string_view message, LogAttrs attrs) { write("ERROR", message, attrs); }

void Logger::write(std::string_view level, std::string_view message, LogAttrs attrs) {
  int64_t nanos = 0;
  // The clock is read once per record, and the stamp keeps whole seconds only, so nanos goes
  // unused.
  std::tm tm = localTm(clock_().Wall(), &nanos);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += level;
  line += ' ';
  line += message;
  for (const LogAttr& a : attrs) {
    line += ' ';
    line += LogText(a.key);
    line += '=';
    line += a.value.Text();
  }
  line += '\n';
  // Only the sink call is under the lock, which keeps lines from different threads apart.
  std::lock_guard lock(mu_);
  sink_(line);
}

}  // namespace hushmere::base
