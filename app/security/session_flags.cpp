/*
 * Holds two process-wide flags, both false at first, created on first use and handed out by
 * reference.
 */
#include "security/session_flags.h"

namespace orlimar {

engine::ValueNotifier<bool>& appUnlocked() {
  static engine::ValueNotifier<bool> unlocked(false);
  return unlocked;
}

engine::ValueNotifier<bool>& appPrivacyLocked() {
  static engine::ValueNotifier<bool> locked(false);
  return locked;
}

}  // namespace orlimar
