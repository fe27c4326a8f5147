#include "import/opened_files.h"

#include "engine/async/clock.h"
#include "engine/async/spawn.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/paths.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "import/import_driver.h"
#include "import/item_moves.h"
#include "import/outside_files_channels.h"
#include "import/private_temporaries.h"
#include "import/system_paste.h"
#include "library_level/library_level.h"
#include "shell/feedback/vault_source.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>

namespace orlimar {

namespace {

// The channel outlives every drain (OpenFileChannel keeps it for the process).
QCoro::Task<QStringList> drainTask(const engine::MethodChannel* channel) {
  QStringList paths;
  try {
    const auto draining = channel->invokeMethod(open_file_channel::method::drainPending.toString());
    const engine::Value reply = co_await draining;
    if (reply.isList())
      for (const engine::Value& entry : reply.toList())
        if (entry.isString()) paths << entry.toString();
  } catch (...) {
    // No runner handler, or a failure: nothing is pending for us.
  }
  co_return paths;
}

// Removes the staged folders of paths: only folders of opened files in the
// private temporary root, whatever a reply names.
void removeStagedFolders(const QStringList& paths) {
  const QString root = QDir(engine::Paths::current().privateTempDir()).absolutePath();
  for (const QString& path : paths) {
    const QFileInfo folder(QFileInfo(path).absolutePath());
    if (folder.absolutePath() != root || !folder.fileName().startsWith(QLatin1String(OwnedTempFolder::kOpenPrefix)))
      continue;
    removeTreeNoFollow(folder.absoluteFilePath());
  }
}

// How often a drain put off while no library is shown looks again.
constexpr std::chrono::milliseconds kShownRetry{250};

// The root level the user sees now: one whose screen is the current source
// (its section shown, no page over it); null when none is.
LibraryLevel* shownRootLevel() {
  for (const QPointer<LibraryLevel>& level : LibraryLevel::live())
    if (levelMounted(level) && level->isRoot() && vaultSourceIsCurrent(level->widget())) return level.data();
  return nullptr;
}

QCoro::Task<> drainAndImportTask(QPointer<LibraryLevel> level, OpenFileChannel* channel) {
  if (!levelMounted(level)) co_return;
  if (!vaultSourceIsCurrent(level->widget())) {
    // An import needs the library on screen; what is drained now would go.
    channel->drainOnceShown();
    co_return;
  }
  const quint64 generation = currentImportGeneration();
  const auto draining = channel->drainPending();
  const QStringList paths = co_await draining;
  if (paths.isEmpty()) co_return;
  if (!levelMounted(level) || !importLevelCurrent(level.data(), generation)) {
    removeStagedFolders(paths);
    co_return;
  }
  ImportRequest request;
  request.paths = paths;
  request.origin = ImportOrigin::sharedIn;
  try {
    const auto importing = importOutsideFiles(*level, std::move(request));
    co_await importing;
  } catch (...) {
    removeStagedFolders(paths);
    throw;
  }
  removeStagedFolders(paths);
}

void drainInto(LibraryLevel* level, OpenFileChannel& channel) {
  if (!level) return;
  engine::spawn(level, drainAndImportTask(level, &channel), QStringLiteral("import.openedFiles"));
}

}  // namespace

OpenFileChannel& OpenFileChannel::instance() {
  static engine::MethodChannel channel(open_file_channel::name.toString());
  static OpenFileChannel files(channel);
  return files;
}

engine::Future<QStringList> OpenFileChannel::drainPending() const { return engine::toFuture(drainTask(&channel_)); }

void OpenFileChannel::setOnOpenFiles(std::function<void()> callback) {
  channel_.setMethodCallHandler(
      [callback = std::move(callback)](engine::MethodCall call) -> QCoro::Task<engine::Value> {
        if (call.method == open_file_channel::method::onOpenFiles && callback) callback();
        co_return engine::Value();
      });
}

// Put off because a page (the settings) or another section covers every
// library: the files stay with the runner until a root level is shown.
// Without any root level (the vault locked) nothing waits here: the next
// level's start drains, as after the unlock.
void OpenFileChannel::drainOnceShown() {
  if (shownRetry_.isActive()) return;
  shownRetry_ = engine::Clock::instance().singleShot(kShownRetry, [this] {
    if (LibraryLevel* shown = shownRootLevel())
      drainInto(shown, *this);
    else if (openedFilesLevel())
      drainOnceShown();
  });
}

engine::Future<void> drainAndImportOpens(LibraryLevel& level, OpenFileChannel& channel) {
  return engine::toFuture(drainAndImportTask(&level, &channel));
}

LibraryLevel* openedFilesLevel() {
  LibraryLevel* first = nullptr;
  for (const QPointer<LibraryLevel>& level : LibraryLevel::live()) {
    if (!levelMounted(level) || !level->isRoot() || !level->widget()) continue;
    if (level->widget()->isVisible()) return level.data();
    if (!first) first = level.data();
  }
  return first;
}

void installOpenedFiles(OpenFileChannel& channel) {
  channel.setOnOpenFiles([&channel] { drainInto(openedFilesLevel(), channel); });
  if (qGuiApp) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                     [&channel](Qt::ApplicationState state) {
                       if (state == Qt::ApplicationActive) drainInto(openedFilesLevel(), channel);
                     });
  }
  auto& hooks = galleryCommandHooks();
  hooks.levelCreated = [previous = hooks.levelCreated, &channel](LibraryLevel& level) {
    if (previous) previous(level);
    if (!level.isRoot()) return;
    // After the level is fully made.
    QTimer::singleShot(0, &level, [level = &level, &channel] { drainInto(level, channel); });
  };
}

}  // namespace orlimar
