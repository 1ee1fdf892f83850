#include "helper/getenv.h"

#include <glib.h>

#include <cstdlib>

#include "bus/gptr.h"

namespace hushmere::helper {

bool GetBoolEnvOrDefault(const std::string& name, bool defaultValue) {
  const char* value = std::getenv(name.c_str());
  if (!value) return defaultValue;
  bus::GUniquePtr<gchar> lower(g_utf8_strdown(value, -1));
  std::string v = lower ? lower.get() : "";
  return v == "1" || v == "true";
}

std::string GetenvOrDefault(const std::string& name, const std::string& defaultValue) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : defaultValue;
}

}  // namespace hushmere::helper
