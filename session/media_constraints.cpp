/*
 * Looks up one boolean constraint by key: a match in the mandatory list wins over any optional
 * one, and only the exact strings "true" and "false" count as values. The first entry with the key
 * settles the result, so a later entry with the same key is never read.
 */
#include "session/media_constraints.h"

namespace webrtc {

bool FindConstraint(const MediaConstraintsInterface* constraints, const std::string& key, bool* value,
                    size_t* mandatoryCount) {
  if (!constraints) return false;
  for (auto& c : constraints->GetMandatory()) {
    if (c.key == key) {
      // A non-boolean value ends the search with false at once; the optional list is not consulted
      // and value is left untouched.
      if (c.value != MediaConstraintsInterface::kValueTrue && c.value != MediaConstraintsInterface::kValueFalse)
        return false;
      *value = c.value == MediaConstraintsInterface::kValueTrue;
      // Counted only for a mandatory hit; a key found among the optional constraints leaves the
      // count as it was.
      if (mandatoryCount) ++*mandatoryCount;
      return true;
    }
  }
  for (auto& c : constraints->GetOptional()) {
    if (c.key == key) {
      if (c.value != MediaConstraintsInterface::kValueTrue && c.value != MediaConstraintsInterface::kValueFalse)
        return false;
      *value = c.value == MediaConstraintsInterface::kValueTrue;
      return true;
    }
  }
  return false;
}

}  // namespace webrtc
