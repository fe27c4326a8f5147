/*
 * Keeps a process-wide record of private copies on disk so that all of them can be removed at
 * once. Copies are tracked either through a shared folder object or by path, and both lists sit
 * behind one mutex. removePrivateCopies empties the lists and deletes what they name; it runs from
 * the relock hook and when the application quits.
 */
#include "import/private_temporaries.h"

#include "shell/feedback/shell_hooks.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <utility>
#include <vector>

#include <sys/stat.h>

namespace orlimar {

namespace {

struct TrackedCopies {
  QMutex mutex;
  // Weak, so tracking a folder does not prolong its life.
  std::vector<std::weak_ptr<OwnedTempFolder>> owned;
  QStringList folders;
};

// Never destroyed: copies may be tracked and removed until the very end.
TrackedCopies& tracked() {
  static auto* copies = new TrackedCopies;
  return *copies;
}

}  // namespace

void trackPrivateCopy(const std::shared_ptr<OwnedTempFolder>& folder) {
  if (!folder) return;
  TrackedCopies& copies = tracked();
  const QMutexLocker lock(&copies.mutex);
  // Entries whose folder object is gone are dropped at each addition, which keeps the list from
  // growing without end.
  std::erase_if(copies.owned, [](const std::weak_ptr<OwnedTempFolder>& each) { return each.expired(); });
  copies.owned.push_back(folder);
}

void trackPrivateCopy(const QString& folder) {
  if (folder.isEmpty()) return;
  TrackedCopies& copies = tracked();
  const QMutexLocker lock(&copies.mutex);
  if (!copies.folders.contains(folder)) copies.folders << folder;
}

// Only forgets the path; the folder itself stays on disk.
void untrackPrivateCopy(const QString& folder) {
  TrackedCopies& copies = tracked();
  const QMutexLocker lock(&copies.mutex);
  copies.folders.removeAll(folder);
}

int removePrivateCopies() {
  std::vector<std::weak_ptr<OwnedTempFolder>> owned;
  QStringList folders;
  {
    TrackedCopies& copies = tracked();
    const QMutexLocker lock(&copies.mutex);
    // The lists are taken over under the lock and worked through after it is released, so slow
    // deletions do not block tracking. A copy tracked meanwhile lands in the emptied list and
    // waits for the next call.
    owned.swap(copies.owned);
    folders.swap(copies.folders);
  }
  int removed = 0;
  for (const std::weak_ptr<OwnedTempFolder>& each : owned) {
    if (const std::shared_ptr<OwnedTempFolder> folder = each.lock()) {
      folder->remove();
      ++removed;
    }
  }
  for (const QString& folder : folders) {
    struct stat st {};
    // lstat looks at the entry itself, not at a link's target. A folder already gone is skipped
    // and not counted.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0) continue;
    removeTreeNoFollow(folder);
    ++removed;
  }
  return removed;
}

void installPrivateCopyRemoval() {
  shellHooks().relock.removePrivateCopies = [] { removePrivateCopies(); };
  // Before the event loop ends for good: nothing asynchronous runs any more, so the copies
  // go here and now.
  if (QCoreApplication* app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { removePrivateCopies(); });
}

}  // namespace orlimar
