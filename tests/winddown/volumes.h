// What the wind-down's tests look for in a player's Volume writes.
#pragma once

#include <vector>

namespace hushmere::winddown {

// Lowered step by step (never raised) to 0, then put back to original.
inline bool FadedToZeroThenRestored(const std::vector<double>& writes, double original) {
  if (writes.size() < 3 || writes.back() != original || writes[writes.size() - 2] != 0) return false;
  for (size_t i = 0; i + 1 < writes.size(); i++) {
    if (writes[i] >= original) return false;
    if (i > 0 && writes[i] > writes[i - 1]) return false;
  }
  return true;
}

// Lowered step by step (never raised), not to 0, then put back to original.
inline bool LoweredThenRestored(const std::vector<double>& writes, double original) {
  if (writes.size() < 2 || writes.back() != original) return false;
  for (size_t i = 0; i + 1 < writes.size(); i++) {
    if (writes[i] >= original || writes[i] <= 0) return false;
    if (i > 0 && writes[i] > writes[i - 1]) return false;
  }
  return true;
}

}  // namespace hushmere::winddown
