#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/platform/paths.h"

class QUrl;

namespace orlimar::engine {

class Keychain;
class PreferenceStore;

// The process-wide platform ports. Callers reach them through each port's
// instance() or function, which uses the real one when its slot is empty;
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
  // Whether the application is in the foreground (appIsForeground()).
  // Empty: Qt's application state.
  std::function<bool()> foreground;
  // Hands a URL to the desktop's default application and answers whether it
  // took it (UrlOpener::handOver()). Empty: QDesktopServices::openUrl.
  std::function<bool(const QUrl& url)> openUrl;
};
PlatformHooks& platformHooks();

}  // namespace orlimar::engine
