#include "settings/settings.h"

#include "helper/getenv.h"

namespace hushmere::settings {

bool NightWindow::Contains(int minuteOfDay) const {
  if (!Enabled()) return false;
  if (startMinute < endMinute) return minuteOfDay >= startMinute && minuteOfDay < endMinute;
  return minuteOfDay >= startMinute || minuteOfDay < endMinute;
}

std::string DefaultPath() {
  std::string base = helper::GetenvOrDefault("XDG_CONFIG_HOME", "");
  if (base.empty()) base = helper::GetenvOrDefault("HOME", "") + "/.config";
  return base + "/veltmoor/hushmere/hushmere.conf";
}

// Not yet read from the file: the defaults.
base::Result<Settings> Load(const std::string&) { return {Settings{}, {}}; }

base::Error Store::Reload() {
  base::Result<Settings> loaded = Load(path_);
  if (loaded.err) return loaded.err;
  current_ = std::move(loaded.value);
  return {};
}

}  // namespace hushmere::settings
