/*
 * Converts the socket's status answer into a TimerStatus and turns arm requests back into command
 * lines. TimerStatusFromJson checks the timer members strictly and lets the optional choices keep
 * their defaults; ArmAgain copies a status into an ArmRequest that ArmLine then writes out, so a
 * timer can be armed again with the same choices.
 */
#include "ctl/timer_status.h"

namespace hushmere::ctl {
namespace {

base::Result<TimerStatus> malformed(const std::string& why) {
  return {{}, base::Error::New("an invalid status record: " + why)};
}

// A whole number member; absent: fallback.
bool readInt(const wire::Json& j, const char* key, int64_t* into, bool required = false) {
  // Absent: true unless required, leaving *into unchanged so the caller's default stands; present
  // but not an integer (2.5 or "60") fails even when optional.
  auto it = j.find(key);
  if (it == j.end()) return !required;
  if (!it->is_number_integer()) return false;
  *into = it->get<int64_t>();
  return true;
}

}  // namespace

TimerStatus StatusOfRecord(const dto::DBusTimerConfig& timer) {
  TimerStatus s;
  s.timer = timer;
  return s;
}

base::Result<TimerStatus> TimerStatusFromJson(const wire::Json& result) {
  if (!result.is_object()) return malformed("not an object");
  auto phase = result.find("phase");
  if (phase == result.end() || !phase->is_string()) return malformed("no phase");
  TimerStatus s;
  s.detailed = true;
  s.phase = phase->get<std::string>();
  // Idle returns before Exists is set, so no other member is read or required.
  if (s.phase == "idle") return {s, {}};
  s.timer.Exists = true;
  for (auto [key, into] :
       {std::pair{"fireAtUnix", &s.timer.FireAtUnix}, std::pair{"createdAtUnix", &s.timer.CreatedAtUnix},
        std::pair{"maxWaitSeconds", &s.timer.MaxWaitSeconds}}) {
    if (!readInt(result, key, into, true)) return malformed(std::string("no whole number ") + key);
  }
  auto wait = result.find("waitForTrackFinish");
  if (wait == result.end() || !wait->is_boolean()) return malformed("no boolean waitForTrackFinish");
  s.timer.WaitForTrackFinish = wait->get<bool>();
  // The choices: a daemon that leaves one out has it at its default.
  for (auto [key, into] : {std::pair{"tracks", &s.tracks}, std::pair{"fade", &s.fade}, std::pair{"warn", &s.warn},
                           std::pair{"rearm", &s.rearm}, std::pair{"rewind", &s.rewind}}) {
    // Unlike the three timer members, these may be absent and keep TimerStatus's defaults (tracks
    // 1, the others 0).
    if (!readInt(result, key, into)) return malformed(std::string("a ") + key + " that is not a whole number");
  }
  if (auto then = result.find("then"); then != result.end()) {
    if (!then->is_string()) return malformed("a then that is not a string");
    s.then = then->get<std::string>();
  }
  if (auto end = result.find("trackEndUnix"); end != result.end()) {
    // Any JSON number, whole or with a fraction, is taken as a double.
    if (!end->is_number()) return malformed("a trackEndUnix that is not a number");
    s.trackEndUnix = end->get<double>();
  }
  return {s, {}};
}

std::string ArmLine(const ArmRequest& r) {
  std::string line = "arm";
  // Appended piece by piece: g++ 12 at -O3 warns falsely on " " + a temporary.
  if (r.seconds) {
    line += ' ';
    line += std::to_string(*r.seconds);
  }
  auto add = [&](const char* key, const std::string& value) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  };
  if (r.trackEnd) add("track_end", "true");
  // max_wait goes out only with a track wait and a positive bound: trackEnd with maxWaitSeconds
  // 600 gives "track_end=true max_wait=600", while 600 alone gives nothing.
  if ((r.trackEnd || r.tracks) && r.maxWaitSeconds > 0) add("max_wait", std::to_string(r.maxWaitSeconds));
  if (r.tracks) add("tracks", std::to_string(*r.tracks));
  for (auto [key, value] : {std::pair{"fade", r.fade}, std::pair{"warn", r.warn}, std::pair{"rearm", r.rearm},
                            std::pair{"rewind", r.rewind}}) {
    if (value) add(key, std::to_string(*value));
  }
  // An empty then is left out and so to the daemon.
  if (!r.then.empty()) add("then", r.then);
  return line;
}

ArmRequest ArmAgain(const TimerStatus& s, int64_t seconds) {
  ArmRequest r;
  r.seconds = seconds;
  r.trackEnd = s.timer.WaitForTrackFinish;
  r.maxWaitSeconds = s.timer.MaxWaitSeconds;
  // tracks implies the track wait: spelt out only with one.
  if (s.timer.WaitForTrackFinish) r.tracks = s.tracks;
  r.fade = s.fade;
  r.warn = s.warn;
  r.rearm = s.rearm;
  r.rewind = s.rewind;
  r.then = s.then;
  return r;
}

}  // namespace hushmere::ctl
