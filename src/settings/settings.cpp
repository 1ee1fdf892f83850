/*
 * Turns a settings key file into a Settings value laid over the defaults. mapLines first walks the
 * raw text to reject malformed lines and to record the line of every section and key. GKeyFile
 * then parses the text, and its groups and keys are checked against [hushmere] and the known
 * names, with errors quoting the recorded lines. Each known key is parsed into its field, and Load
 * then applies the wind-down environment variables on top. Store::Reload swaps in a successful
 * load and calls the listener only when something changed.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "base/quote.h"
#include "helper/getenv.h"

namespace hushmere::settings {
namespace {

constexpr const char* kSection = "hushmere";
constexpr int64_t kMaxChoiceSeconds = 86400;    // fade, warn, rearm, rewind: one day
constexpr int64_t kMaxDurationSeconds = 86400;  // default_duration, auto_arm_duration: 1 s to 24 h
constexpr size_t kMaxFileBytes = 1 << 20;       // a settings file is a few lines

// The wind-down variables: the same names, rules and texts as the wind-down's
// own reader, which stays the start-up check of the environment.
constexpr const char* kFadeVariable = "HUSHMERE_FADE_SECONDS";
constexpr const char* kWarnVariable = "HUSHMERE_WARN_SECONDS";
constexpr const char* kRearmVariable = "HUSHMERE_REARM_SECONDS";

// Accepts 1 to 6 decimal digits and nothing else (no sign, unit or space), so the value cannot
// overflow before the range check: "90" gives 90 s, while "86401" and "1000000" are refused.
base::Result<base::Duration> parseVariableSeconds(const std::string& variable, const std::string& value) {
  auto invalid = [&] {
    return base::Error::New("invalid value " + base::Quote(value) + " of " + variable + ": want a whole number of " +
                            "seconds from 0 to " + std::to_string(kMaxChoiceSeconds));
  };
  if (value.empty() || value.size() > 6) return {{}, invalid()};
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return {{}, invalid()};
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kMaxChoiceSeconds) return {{}, invalid()};
  return {base::Seconds(seconds), {}};
}

// "90", "90s", "45m", "1h30m", "1h2m3s": units in that order, each at most
// once; nullopt for anything else or more than a year of seconds.
std::optional<int64_t> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  int lastUnit = -1;  // index into "hms" of the last unit read
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Nine digits at most per number keeps n below 10^9, so n * 3600 and the running total stay
      // far inside int64_t.
      if (i - start >= 9) return std::nullopt;
      n = n * 10 + (text[i] - '0');
      i++;
    }
    if (i == start) return std::nullopt;
    if (i == text.size()) {
      if (lastUnit >= 0) return std::nullopt;  // "1h30": a unit is needed after the first
      return n;
    }
    const char* units = "hms";
    const char* u = std::strchr(units, text[i]);
    // strchr also matches the terminating NUL of "hms", so without this test a NUL byte in the
    // text would pass as a unit after s.
    if (!u || text[i] == '\0') return std::nullopt;
    int unit = static_cast<int>(u - units);
    // Units must strictly follow h, m, s: "1h2m3s" gives 3600 + 120 + 3 = 3723, while "3s1h" and
    // "1m1m" are refused.
    if (unit <= lastUnit) return std::nullopt;
    lastUnit = unit;
    static constexpr int64_t kFactor[] = {3600, 60, 1};
    total += n * kFactor[unit];
    i++;
  }
  return total;
}

// "22:30" to minutes after midnight.
std::optional<int> parseTimeOfDay(std::string_view text) {
  size_t colon = text.find(':');
  // The colon needs one or two digits before it and exactly two after it: "7:05" and "22:30" pass,
  // but ":30", "123:00" and "22:5" do not.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon != 3) return std::nullopt;
  int hours = 0;
  for (size_t i = 0; i < colon; i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    hours = hours * 10 + (text[i] - '0');
  }
  int minutes = 0;
  for (size_t i = colon + 1; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    minutes = minutes * 10 + (text[i] - '0');
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "22:30" gives 22 * 60 + 30 = 1350.
  return hours * 60 + minutes;
}

// Strips spaces, tabs and carriage returns from both ends, so CRLF files and indented lines read
// the same as plain ones.
std::string trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) b++;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) e--;
  return std::string(text.substr(b, e - b));
}

// Where each section and key stands in the text, which GKeyFile does not
// tell: the 1-based line of every section header and of the last line that
// sets each key. A line GKeyFile would refuse is reported here with its line.
struct lineMap {
  std::map<std::string, int> sections;
  std::map<std::pair<std::string, std::string>, int> keys;
};

// Splits on newlines, counting lines from 1 and treating a final line with no newline as a line
// too. Blank and # lines are skipped, and a header sets the current section. Every other line must
// be key=value inside a section. A key set twice keeps its later line.
base::Result<lineMap> mapLines(const std::string& path, const std::string& text) {
  lineMap map;
  std::string section;
  bool inSection = false;
  int line = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    line++;
    pos = end + 1;
    std::string l = trim(raw);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      // "[]" fails the length check, so a header needs at least one character of name.
      if (l.back() != ']' || l.size() < 3) {
        return {{}, base::Error::New(path + ":" + std::to_string(line) + ": invalid section header " + base::Quote(l))};
      }
      section = l.substr(1, l.size() - 2);
      inSection = true;
      map.sections.emplace(section, line);
      continue;
    }
    size_t eq = l.find('=');
    if (eq == std::string::npos || eq == 0) {
      return {{},
              base::Error::New(path + ":" + std::to_string(line) + ": not a key=value line, a [section] or a " +
                               "comment: " + base::Quote(l))};
    }
    if (!inSection) {
      return {{},
              base::Error::New(path + ":" + std::to_string(line) + ": key " + trim(l.substr(0, eq)) +
                               " comes before the [" + kSection + "] section")};
    }
    map.keys[{section, trim(l.substr(0, eq))}] = line;
  }
  return {map, {}};
}

// Reads the whole file without following it into a FIFO or a device, which
// could hold up start-up: opened non-blocking and read only if regular.
// Absent: an empty value and no error.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {std::nullopt, {}};
    return {std::nullopt, base::Error::New(path + ": cannot open: " + std::strerror(errno))};
  }
  // Closes fd on every return below, the error paths included.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat st {};
  if (fstat(fd, &st) != 0) return {std::nullopt, base::Error::New(path + ": cannot stat: " + std::strerror(errno))};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, base::Error::New(path + ": not a regular file")};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, base::Error::New(path + ": cannot read: " + std::strerror(errno))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops soon after kMaxFileBytes rather than taking in a
    // file of any size.
    if (text.size() > kMaxFileBytes) return {std::nullopt, base::Error::New(path + ": too large for a settings file")};
  }
  return {std::move(text), {}};
}

struct keyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// Reads the [hushmere] section over the defaults in settings.
base::Error parse(const std::string& path, const std::string& text, Settings& settings) {
  // mapLines runs first, so a malformed line is reported with its line number before GKeyFile
  // parses anything.
  auto [lines, lineErr] = mapLines(path, text);
  if (lineErr) return lineErr;
  std::unique_ptr<GKeyFile, keyFileDeleter> file(g_key_file_new());
  GError* gerr = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &gerr)) {
    std::string message = gerr ? gerr->message : "cannot parse";
    g_clear_error(&gerr);
    return base::Error::New(path + ": " + message);
  }

  gsize groupCount = 0;
  gchar** groups = g_key_file_get_groups(file.get(), &groupCount);
  std::string unknownGroup;
  for (gsize i = 0; i < groupCount; i++) {
    // Only the first group that is not [hushmere] is kept for the message.
    if (std::strcmp(groups[i], kSection) != 0 && unknownGroup.empty()) unknownGroup = groups[i];
  }
  g_strfreev(groups);
  if (!unknownGroup.empty()) {
    return base::Error::New(path + ":" + std::to_string(lines.sections[unknownGroup]) + ": unknown section [" +
                            unknownGroup + "]");
  }
  // A file with no section at all, only comments or blank lines, leaves every default as it was.
  if (!g_key_file_has_group(file.get(), kSection)) return {};
  // From the text: GKeyFile leaves localized keys (fade[de]) out of its list.
  static constexpr std::string_view kKnown[] = {
      "default_duration", "fade", "warn", "rearm", "rewind", "leave_alone", "auto_arm", "auto_arm_duration", "then"};
  std::optional<std::pair<int, std::string>> unknown;
  for (const auto& [where, line] : lines.keys) {
    if (where.first != kSection) continue;
    if (std::find(std::begin(kKnown), std::end(kKnown), where.second) != std::end(kKnown)) continue;
    // The unknown key on the lowest line is reported, so the message points at the earliest one in
    // the file rather than the first in map order.
    if (!unknown || line < unknown->first) unknown = std::make_pair(line, where.second);
  }
  if (unknown) {
    return base::Error::New(path + ":" + std::to_string(unknown->first) + ": unknown key " +
                            base::Quote(unknown->second) + " in [" + kSection + "]");
  }

  gsize keyCount = 0;
  gchar** keys = g_key_file_get_keys(file.get(), kSection, &keyCount, nullptr);
  std::vector<std::string> names;
  for (gsize i = 0; i < keyCount; i++) names.emplace_back(keys[i]);
  g_strfreev(keys);

  for (const std::string& key : names) {
    const int line = lines.keys.count({kSection, key}) ? lines.keys[{kSection, key}] : 0;
    gchar* raw = g_key_file_get_value(file.get(), kSection, key.c_str(), nullptr);
    const std::string value = trim(raw ? raw : "");
    g_free(raw);
    auto fail = [&](const std::string& what) {
      return base::Error::New(path + ":" + std::to_string(line) + ": key " + key + ": " + what);
    };
    // Parses value as a duration and stores it only when it lies in [min, max], so a refused value
    // leaves the field as it was.
    auto duration = [&](int64_t min, int64_t max, base::Duration* out) -> base::Error {
      std::optional<int64_t> seconds = parseDuration(value);
      if (!seconds) return fail("invalid duration " + base::Quote(value));
      if (*seconds < min || *seconds > max) {
        return fail("duration " + base::Quote(value) + " out of range: want " + std::to_string(min) + " to " +
                    std::to_string(max) + " seconds");
      }
      *out = base::Seconds(*seconds);
      return {};
    };
    base::Error err;
    if (key == "default_duration") {
      // One second at least: a zero default duration is refused, while the wind-down choices below
      // accept 0.
      err = duration(1, kMaxDurationSeconds, &settings.defaultDuration);
    } else if (key == "auto_arm_duration") {
      err = duration(1, kMaxDurationSeconds, &settings.autoArmDuration);
    } else if (key == "fade") {
      err = duration(0, kMaxChoiceSeconds, &settings.choices.fade);
    } else if (key == "warn") {
      err = duration(0, kMaxChoiceSeconds, &settings.choices.warn);
    } else if (key == "rearm") {
      err = duration(0, kMaxChoiceSeconds, &settings.choices.rearm);
    } else if (key == "rewind") {
      err = duration(0, kMaxChoiceSeconds, &settings.choices.rewind);
    } else if (key == "then") {
      std::optional<dto::AfterAction> action = dto::ParseAfterAction(value);
      if (!action) {
        err = fail("invalid action " + base::Quote(value) + ": want none, suspend, hibernate, poweroff or lock");
      } else {
        settings.choices.then = *action;
      }
    } else if (key == "leave_alone") {
      // The list replaces any earlier one. Entries are split on ';' and trimmed, and empty ones
      // are dropped: "spotify; ;vlc*;" gives spotify and vlc*.
      settings.leaveAlone.clear();
      size_t pos = 0;
      while (pos <= value.size()) {
        size_t end = value.find(';', pos);
        if (end == std::string::npos) end = value.size();
        std::string glob = trim(std::string_view(value).substr(pos, end - pos));
        if (!glob.empty()) settings.leaveAlone.push_back(glob);
        pos = end + 1;
      }
    } else if (key == "auto_arm") {
      // Splits at the first '-': "22:30-06:00" gives 1350 and 360, a window that crosses midnight.
      size_t dash = value.find('-');
      std::optional<int> start = dash == std::string::npos ? std::nullopt : parseTimeOfDay(trim(value.substr(0, dash)));
      std::optional<int> end = dash == std::string::npos ? std::nullopt : parseTimeOfDay(trim(value.substr(dash + 1)));
      if (!start || !end) {
        err = fail("invalid time window " + base::Quote(value) + ": want HH:MM-HH:MM");
      } else if (*start == *end) {
        err = fail("invalid time window " + base::Quote(value) + ": start and end are the same");
      } else {
        settings.autoArm = NightWindow{*start, *end};
      }
    } else {
      return base::Error::New(path + ":" + std::to_string(line) + ": unknown key " + base::Quote(key) + " in [" +
                              kSection + "]");
    }
    // The first bad key stops the parse; keys already read stay in settings, but Load then returns
    // an error and discards them.
    if (err) return err;
  }
  return {};
}

}  // namespace

bool NightWindow::Contains(int minuteOfDay) const {
  if (!Enabled()) return false;
  // Plain window: 08:00-17:00 is 480 to 1020, and 1020 itself lies outside.
  if (startMinute < endMinute) return minuteOfDay >= startMinute && minuteOfDay < endMinute;
  // Across midnight: with 22:30-06:00 (1350, 360), both 1400 and 300 lie inside, while 720 does
  // not.
  return minuteOfDay >= startMinute || minuteOfDay < endMinute;
}

std::string DefaultPath() {
  // An empty XDG_CONFIG_HOME falls back to HOME, just as an unset one does.
  std::string base = helper::GetenvOrDefault("XDG_CONFIG_HOME", "");
  if (base.empty()) base = helper::GetenvOrDefault("HOME", "") + "/.config";
  return base + "/veltmoor/hushmere/hushmere.conf";
}

base::Result<Settings> Load(const std::string& path) {
  Settings settings;
  auto [text, readErr] = readFile(path);
  if (readErr) return {{}, readErr};
  // A missing file leaves text empty and the settings at their defaults.
  if (text) {
    if (base::Error err = parse(path, *text, settings)) return {{}, err};
  }
  struct variable {
    const char* name;
    base::Duration dto::TimerChoices::*field;
  };
  // Only fade, warn and rearm have variables. Each one that is set replaces the file's value, even
  // an equal one, and a bad value fails the whole load.
  for (const variable& v :
       {variable{kFadeVariable, &dto::TimerChoices::fade}, variable{kWarnVariable, &dto::TimerChoices::warn},
        variable{kRearmVariable, &dto::TimerChoices::rearm}}) {
    const char* value = std::getenv(v.name);
    if (!value) continue;
    auto [seconds, err] = parseVariableSeconds(v.name, value);
    if (err) return {{}, err};
    settings.choices.*v.field = seconds;
  }
  return {settings, {}};
}

base::Error Store::Reload() {
  base::Result<Settings> loaded = Load(path_);
  if (loaded.err) return loaded.err;
  // Compared before the move, so the listener runs only on a real change; reloading an unchanged
  // file calls nothing.
  const bool changed = !(loaded.value == current_);
  current_ = std::move(loaded.value);
  if (changed && onChange_) onChange_(current_);
  return {};
}

}  // namespace hushmere::settings
