/*
 * Combines the vault session, the privacy lock and an active hidden scope into one check that is
 * evaluated afresh at each call.
 */
#include "gallery_commands/file_access.h"

#include "gallery/gallery_screen.h"
#include "security/hidden_items.h"
#include "security/lease.h"
#include "session/session_flags.h"

#include <memory>

namespace orlimar {

std::function<bool()> captureFileAccess(const GalleryScreen& level) {
  const std::shared_ptr<AppVault> vault = level.vault();
  std::function<bool()> session = vault ? SensitiveLease::captureSession(vault) : std::function<bool()>();
  std::function<bool()> hidden;
  // The weak reference does not keep the scope alive; once the scope is gone, the check answers
  // false.
  if (const std::shared_ptr<HiddenScope> scope = HiddenScope::of(&level); scope && scope->active())
    hidden = [weak = std::weak_ptr<HiddenScope>(scope)] {
      const std::shared_ptr<HiddenScope> held = weak.lock();
      return held && held->canAccess();
    };
  // Without a vault, session is empty and the check always answers false.
  return [session, hidden] { return session && session() && !appPrivacyLocked().value() && (!hidden || hidden()); };
}

}  // namespace orlimar
