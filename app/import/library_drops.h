#pragma once

// Drops on a library level: outside files are imported (into the shown folder, or into the
// folder tile they were dropped on); the library's own drags (item_drag.h) move, or with Alt
// copy, onto a folder tile or the level's background, and dropped on a file tile they group
// the items with it into a new folder. The back button of a folder level takes the library's
// own drags into the parent folder, and a drag resting on it for kSpringBack goes up one
// level. A drop from another process never counts as the library's own, whatever its data
// claims. UI thread only.

#include "engine/async/clock.h"
#include "engine/async/future.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QDropEvent;
class QMimeData;
class QWidget;

namespace orlimar {

class LibraryLevel;
struct ItemDragRecord;
class VaultActionButton;
struct VaultItem;

enum class DropOperation { none, copy, move, forbidden };

// The target of a drop: a tile (folder or file), or the level itself (none).
struct DropTarget {
  std::optional<QString> itemId;
  bool isFolder = false;
};

class LibraryDrops final : public QObject {
 public:
  static constexpr std::chrono::milliseconds kSpringBack{550};

  explicit LibraryDrops(LibraryLevel& level);

  // What a library drag offers over the back button: none without a drag of the library's own
  // or while the bar is not active, forbidden when it holds a folder above the shown one.
  DropOperation backDropOperation(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers) const;
  // A drag entering the back button: a library drag arms the spring-back (answers true, the
  // enter is accepted); outside files do not. Leaving disarms it.
  bool enterBack(const QMimeData* mime, const QObject* source);
  void leaveBack();
  // Moves or copies a library drag into the parent folder, then goes up one level.
  engine::Future<void> dropOnBack(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers);

  // What a drag offers over target (hover).
  DropOperation operationFor(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers,
                             const DropTarget& target) const;
  // Performs a drop; completes when its import, move or copy has ended.
  engine::Future<void> drop(const QMimeData* mime, const QObject* source, Qt::KeyboardModifiers modifiers,
                            const DropTarget& target);

  // Imports outside files: files in drop order; folders and what cannot be read are counted.
  engine::Future<void> importDroppedUrls(QList<QUrl> urls, std::optional<QString> folder);
  // Moves or copies a local drag into a folder ("" the root); answers whether all went.
  engine::Future<bool> dropInto(ItemDragRecord record, QString target, DropOperation operation);
  // Puts ids into a new folder in the shown folder (undo takes them back and the folder away).
  engine::Future<void> groupAll(QStringList ids, std::function<bool()> sourceAllowed = {});

  // The level accepts drops now (no import or copy, no progress holder, not privacy-locked).
  bool acceptsFileDrop() const;
  // Outside files are shown as importable into the level (the empty text) while they hover.
  const std::optional<QString>& dropTargetId() const { return dropTargetId_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool backEvent(QEvent* event);
  // The back button may act: the level takes input, no rename, search or selection bar.
  bool backToolbarActive() const;
  void armSpringBack();
  void cancelSpringBack();
  DropTarget targetAt(QWidget* watched, QPointF pos) const;
  bool externalFiles(const QMimeData* mime, const DropTarget& target) const;
  bool draggedAncestor(const QStringList& ids) const;
  void setDropTarget(std::optional<QString> id);

  QPointer<LibraryLevel> level_;
  std::optional<QString> dropTargetId_;
  QPointer<QWidget> overlay_;
  QPointer<VaultActionButton> back_;
  engine::TimerHandle springBack_;  // on the level's clock
};

}  // namespace orlimar
