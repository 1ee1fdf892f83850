// Environment readers; the daemon reads its configuration once, at start-up.
#pragma once

#include <string>

namespace hushmere::helper {

// Unset: the default. Set: true exactly when the lower-cased value is "1" or
// "true"; nothing is trimmed, so an empty value or " true" is false.
bool GetBoolEnvOrDefault(const std::string& name, bool defaultValue);

// The value when the variable is set, even when it is empty; else the default.
std::string GetenvOrDefault(const std::string& name, const std::string& defaultValue);

}  // namespace hushmere::helper
