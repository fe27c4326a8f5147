#pragma once

#include <memory>
#include <optional>

#include "engine/platform/paths.h"

namespace orlimar::engine {

class Keychain;
class PreferenceStore;

// The process-wide platform ports. Callers reach them through each port's
// instance(), which makes the real one on first use when its slot is empty;
// nothing in production fills a slot. Tests put a fake in through
// ScopedOverride (engine/platform/scoped_override.h).
struct PlatformHooks {
  // Empty: the Secret Service (SecretServiceKeychain).
  std::shared_ptr<Keychain> keychain;
  // Empty: the store loaded from PreferenceStore::defaultFilePath().
  std::shared_ptr<PreferenceStore> preferences;
  // The application's standard folders (Paths::current()). Empty: the
  // user's folders (a default Paths).
  std::optional<Paths> paths;
};
PlatformHooks& platformHooks();

}  // namespace orlimar::engine
