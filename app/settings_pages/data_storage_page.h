#pragma once

// The "Sync & storage" page's storage side: the vault's use of the disk, the
// local caches with their sizes, and "Clear cache".
//
// The visual search cache ("<caches>/vsearch") belongs to visual search,
// which measures and clears it (vsearch/text_model_download.h, service.h).

#include "engine/async/future.h"
#include "settings_pages/settings_screen.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace orlimar {

// The visual search cache plus the diagnostic log; measured once and reused
// until dropSizeCaches(); a failed measurement reads 0.
engine::Future<qint64> cacheTotalBytes();
// The text model files; cached the same way.
engine::Future<qint64> modelBytes();
// Drops the cached sizes above and the log's (diagBytes()), so that the next
// display measures again (dropSettingsSizeCaches(), which the pages follow).
void dropSizeCaches();

// What "Clear cache" deletes, in order: the visual search cache, the
// diagnostic log, the share temporaries left behind. The vault, its
// thumbnails, the settings and the keychain stay. Fails with the first
// failed step (the steps before it stay done); the size caches are dropped
// either way.
engine::Future<void> clearLocalCaches();

// The page.
QWidget* makeDataStorageSettingsPage(const SettingsPageContext& context);

}  // namespace orlimar
