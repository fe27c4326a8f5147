#pragma once

// The real screens on a set of files, as a person meets them: a fresh
// vault, the Photos section in a 1366 × 768 window, the library level's
// import of every file with the thumbnails and previews it queues, the
// grid shown for a while, then the viewer opened on the first photo as a
// click does and the Right key through every item, each page until it
// shows its picture, plays, or shows its failure (at most pageLimit).
// Between the steps onStep(name) is called, so a caller can measure each.
// Link App (and ffmpeg's and mpv's libraries come with it).
//
//   const HostileOutcome out = runScreensOnFiles(files, [&](const char* step) { … });

#include "engine/platform/memory_pressure.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands_install.h"
#include "import/import_driver.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "vault/bridge/native_handles.h"
#include "vault/paged_catalog.h"
#include "vault/testkit/vault_test_support.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_player.h"
#include "viewer/viewer_video_page.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace orlimar::testing {

struct HostileOutcome {
  int imported = 0;
  int importedMedia = 0;
  int failedImports = 0;
  // One line a viewer page: the item's name and what it showed ("picture",
  // "playing", "failure card" or "NOTHING").
  QStringList pages;
  int unshown = 0;               // pages that showed nothing in time (the viewer not opening counts)
  double residentGrowthMiB = 0;  // the highest resident size over the one before the import
};

// This process's resident size in MiB; 0 when unknown.
inline double residentSizeMiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.simplified().split(' ').value(1).toDouble() / 1024.0;
  return 0;
}

// Turns the event loop, sleeping until something happens, until done() or ms passed.
inline bool turnUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// What the viewer's page of index shows: empty while it shows nothing yet.
inline QString viewerPageShows(MediaViewerScreen& screen, qint64 index) {
  const auto item = screen.items().itemAt(index);
  if (!item || screen.index() != index) return {};
  ViewerPage* page = screen.pageFor(item->id);
  if (auto* image = qobject_cast<ViewerImagePage*>(page)) {
    if (image->originalFailed()) return QStringLiteral("failure card");
    if (image->shownLayer() == 3) return QStringLiteral("picture");
  }
  if (auto* video = qobject_cast<ViewerVideoPage*>(page)) {
    if (video->hasError()) return QStringLiteral("failure card");
    if (video->player() && video->player()->hasFrame()) return QStringLiteral("playing");
  }
  return {};
}

// Pages through every item of an open viewer, noting what each page came
// to show (NOTHING within pageLimit), then closes it.
inline void pageThroughViewer(engine::Navigator& nav, MediaViewerScreen& viewer, std::chrono::milliseconds pageLimit,
                              HostileOutcome& out) {
  nav.finishAnimations();
  const qint64 count = viewer.items().count();
  for (qint64 i = 0; i < count; ++i) {
    if (i > 0) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
      QCoreApplication::sendEvent(&viewer, &press);
    }
    QString shows;
    turnUntil(
        [&] {
          shows = viewerPageShows(viewer, i);
          return !shows.isEmpty();
        },
        int(pageLimit.count()));
    const auto item = viewer.items().itemAt(i);
    out.pages << (item ? item->name : QStringLiteral("?")) + QStringLiteral(": ") +
                     (shows.isEmpty() ? QStringLiteral("NOTHING") : shows);
    if (shows.isEmpty()) ++out.unshown;
  }
  viewer.closeViewer();
  nav.finishAnimations();
  turnUntil([] { return false; }, 500);
}

inline HostileOutcome runScreensOnFiles(const QStringList& files, const std::function<void(const char*)>& onStep,
                                        std::chrono::milliseconds pageLimit = std::chrono::seconds(30)) {
  HostileOutcome out;
  LocaleScope locale(QStringList{QStringLiteral("en")});
  QTemporaryDir root;
  bringUpNativeLibrary();
  QDir().mkpath(root.filePath(QStringLiteral("state")));
  auto vault = await(AppVault::open(root.filePath(QStringLiteral("vault")), QStringLiteral("pw"), 7,
                                    root.filePath(QStringLiteral("state")), 1u));
  appVault() = vault;
  appUnlocked().setValue(true);
  installGalleryCommands();
  installMediaViewer();
  loadMediaPlayerLibrary();
  engine::setReduceMotion(true);
  engine::mapLargeAllocations();  // the allocator as the application's start-up sets it

  SettingsController settings(std::make_shared<MemoryPreferences>());
  QWidget window;
  SettingsScope::provide(&window, &settings);
  window.resize(1366, 768);
  auto* nav = new engine::Navigator(&window);
  nav->resize(window.size());
  window.show();
  auto* level = new GalleryScreen(vault, GalleryMode::media);
  nav->push(engine::fadeThrough(level));
  nav->finishAnimations();
  turnUntil([&] { return !level->state().loading; }, 30000);
  const double before = residentSizeMiB();
  double peak = before;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, residentSizeMiB()); });
  sampler.start(20);

  onStep("import");
  ImportRequest request;
  request.paths = files;
  request.policyOverride = ImportPolicy{};
  const auto importing = importIntoLevel(level->model(), request);
  turnUntil([&] { return importing.isFinished(); }, 600000);
  if (importing.isFinished()) {
    const ImportSummary summary = importing.result();
    out.imported = summary.imported;
    out.importedMedia = summary.importedMedia;
    out.failedImports = summary.failed;
  }
  turnUntil(
      [&] {
        const auto& run = level->model().derivatives().derivativeRun();
        return !run.isValid() || run.isFinished();
      },
      600000);

  onStep("grid");
  turnUntil([] { return false; }, 3000);

  onStep("viewer");
  const auto first = level->pagedTimeline() ? level->pagedTimeline()->peek(0) : std::nullopt;
  MediaViewerScreen* screen = nullptr;
  if (first && level->commands()) {
    level->commands()->activateItem(*first);
    turnUntil(
        [&] {
          screen = nav->currentRoute() ? nav->currentRoute()->page()->findChild<MediaViewerScreen*>() : nullptr;
          return screen != nullptr;
        },
        20000);
  }
  if (screen) {
    pageThroughViewer(*nav, *screen, pageLimit, out);
  } else {
    ++out.unshown;
    out.pages << QStringLiteral("the viewer did not open");
  }
  onStep("end");
  sampler.stop();
  out.residentGrowthMiB = std::max(peak, residentSizeMiB()) - before;
  SettingsScope::provide(&window, nullptr);
  return out;
}

}  // namespace orlimar::testing
