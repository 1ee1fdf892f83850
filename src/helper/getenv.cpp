#include "helper/getenv.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace hushmere::helper {

bool GetBoolEnvOrDefault(const std::string& name, bool defaultValue) {
  const char* value = std::getenv(name.c_str());
  if (!value) return defaultValue;
  // g_utf8_strdown reads past the end of a truncated sequence; a value that is
  // not UTF-8 is never "1" or "true" anyway.
  if (!g_utf8_validate(value, -1, nullptr)) return false;
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(value, -1), g_free);
  std::string v = lower ? lower.get() : "";
  return v == "1" || v == "true";
}

std::string GetenvOrDefault(const std::string& name, const std::string& defaultValue) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : defaultValue;
}

}  // namespace hushmere::helper
