#pragma once

// Soft delete with undo: deleted items vanish at once behind an undo bar and are deleted from
// the vault when the bar goes without Undo; failures come back with Retry.
//
//   const QStringList ids{id};
//   co_await commands.deletes().softDelete(ids);   // asks, hides, shows the 5 s undo bar
//   co_await commands.deletes().flushPendingDeletes();   // before the settings open, at relock
//
// The level holds the ids (LibraryLevel::holdSoftDelete: listed, held, deleting, gone); this
// part asks first, shows the undo bar of a held soft delete, deletes from the vault what the
// bar let go and reports failures with Retry (the ids are listed again). Deletions run one
// after another; a flush and a commit of the same id share one vault call. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"
#include "vault/paged_catalog.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace orlimar {

class GalleryCommands;

class GalleryDelete {
 public:
  // How long the undo bar of a soft delete stays before its items are deleted.
  static constexpr std::chrono::milliseconds kUndoWindow{5000};

  explicit GalleryDelete(GalleryCommands& commands);
  ~GalleryDelete();
  GalleryDelete(const GalleryDelete&) = delete;
  GalleryDelete& operator=(const GalleryDelete&) = delete;

  // Every delete of the level goes through here (menu, keyboard, selection bar, viewer, Retry).
  engine::Future<void> softDelete(QStringList ids);
  // The same without the question (taking back what an operation of the level just made):
  // answers whether the ids are now pending behind the undo bar (LibraryLevel::softDeleteWithoutAsking).
  engine::Future<bool> trashWithoutAsking(QStringList ids);
  // The level holds ids: the undo bar of their soft delete shows (a bar up before commits).
  void showHeld(const QStringList& ids);
  // Held ids came back without the bar: it closes without committing them, and "Undone" shows.
  void confirmUndone(const QStringList& ids);
  // Answers whether the item's id is now pending (the viewer drops its page).
  engine::Future<bool> deleteOne(const VaultItem& item);
  // Commits every pending id now.
  engine::Future<void> flushPendingDeletes();
  // Brings back those of ids that are still held (the bar's Undo).
  void undoTrash(const QStringList& ids);
  // The level goes away: the undo bar closes and every pending id is deleted without waiting.
  void dispose();
  // Whether an undo bar of this level is up.
  bool undoBarShown() const { return current_ != nullptr; }

 private:
  struct Batch;
  bool mounted() const;
  QCoro::Task<> runSoftDelete(QStringList ids);
  QCoro::Task<bool> trash(QStringList frozen);
  void finishBatch(const std::shared_ptr<Batch>& batch, bool undone);
  void commitTrash(const QStringList& ids);
  QCoro::Task<bool> runDeleteOne(QString id);
  QCoro::Task<> commitKept(QStringList kept);
  QCoro::Task<QStringList> deleteIds(QStringList ids);
  engine::Future<void> deleteRecord(const QString& id);
  void releaseDeleteOperations(const QHash<QString, engine::Future<void>>& snapshot);
  void reportDeleteFailures(const QStringList& ids);

  GalleryCommands& commands_;
  bool disposed_ = false;
  std::shared_ptr<Batch> current_;  // the soft delete whose bar is up
};

}  // namespace orlimar
