#pragma once

// Dragging library items: every tile and row starts a drag that carries the dragged ids for
// moves and copies inside the library, and, for a single file, the file itself for other
// applications.
//
// A drag starts only after its items were checked, 512 ids per vault call: every dragged id
// must still be visible under the level's hidden mode, none may belong to the password store,
// and hidden items leave only from inside an active hidden scope. A failed check shows
// "Could not load this content" and starts nothing.
//
// A drag counts as the library's own only inside this process: its data names this process's
// random token and a registered drag id, and Qt reports a source widget (drags from other
// processes have none). The file offered to other applications is decrypted only when the
// receiver asks for it, into a folder of the private (0700) temporary root, and removed a
// while after the drag ended, or when the window quits or the vault locks before that; before that the item is read
// again and checked as at the start, and a drag from inside a hidden scope first asks whether the copy may leave the
// hidden area. UI thread only.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QDropEvent;
class QMimeData;
class QWidget;

namespace orlimar {

class AppVault;
class LibraryLevel;

// The data format of the library's own drags: "<process token> <drag id>".
inline constexpr char kItemDragFormat[] = "application/x-orlimar-items";

// A drag under way.
struct ItemDragRecord {
  QStringList ids;
  std::function<bool()> allowed;  // false once revoked (privacy lock, access lost, relock)
};

// How many ids one vault call checks when a drag starts.
inline constexpr int kDragCheckChunk = 512;

// Whether an item may leave the library by a drag: never a password-store item, and a hidden
// one only when the drag started inside an active hidden scope.
bool draggableItem(const VaultItem& item, bool inHiddenScope);

// A drag that passed its checks.
struct ProvidedDrag {
  QStringList ids;
  VaultItem item;  // the item under the pointer, as checked
  uint8_t hiddenMode = 0;
  bool inHiddenScope = false;
  // The level is still as when the drag started: interactive, same vault, hidden mode and
  // privacy epoch, and file access holds.
  std::function<bool()> starting;
};

// The ids a drag from this item of the level carries: the selection when the item is
// selected in select mode, else the item alone.
QStringList draggedItemIds(LibraryLevel& level, const QString& itemId);
// Checks a drag from the item of the level; none when no drag may start.
engine::Future<std::optional<ProvidedDrag>> provideItemDrag(LibraryLevel& level, QString itemId);

// The random token of this process (24 characters of Base64).
const QString& itemDragProcessToken();

// The record of a drop from this process's own drag for this vault, else none.
std::optional<ItemDragRecord> localItemDrag(const QMimeData* mime, const QObject* source,
                                            const std::shared_ptr<AppVault>& vault);

// Registers a drag (tests and the drag source); answers its id. unregister ends it.
QString registerItemDrag(const std::shared_ptr<AppVault>& vault, ItemDragRecord record);
void unregisterItemDrag(const QString& dragId);
// The data of a drag of that id: the library format, and with a file (one file dragged) its
// decrypted copy as a file URL, written when a receiver first asks and only while the drag is
// allowed. The copy stays until the data is destroyed or takeDragOutCopy hands it on.
QMimeData* itemDragMimeData(const QString& dragId, const QString& fileId = {}, const QString& fileName = {});
// The file a drag offers: read again under hiddenMode before it is written; with a hidden
// context (the drag started inside an active hidden scope) the copy is confirmed there first.
struct DragOutFile {
  QString id;
  QString name;
  uint8_t hiddenMode = 0;
  QPointer<QWidget> hiddenContext;
};
QMimeData* itemDragMimeData(const QString& dragId, DragOutFile file);
std::shared_ptr<void> takeDragOutCopy(QMimeData* mime);

// How long a copy handed to another application stays after its drag ended.
inline constexpr std::chrono::seconds kDragOutKeep{120};

// How much of a dragged file one vault read brings.
inline constexpr uint64_t kDragOutChunk = 1024 * 1024;

// Writes a decrypted copy of one item into a new folder under the private temporary root and
// answers its path; the folder goes when the returned owner is destroyed (or, after a crash,
// with the next sweep). The item is read in pieces of kDragOutChunk bytes; with the recorded
// size, content of any other length fails ("incomplete"), and permitted, when given, must
// hold after every piece ("revoked"). Fails with the vault's error.
struct DragOutCopy {
  QString path;
  std::shared_ptr<void> owner;
};
DragOutCopy writeDragOutCopy(const std::shared_ptr<AppVault>& vault, const QString& id, const QString& name,
                             std::optional<uint64_t> recordedSize = std::nullopt,
                             const std::function<bool()>& permitted = {});

// Starts drags from the level's grid and list (installed once per level).
class ItemDragSource final : public QObject {
 public:
  explicit ItemDragSource(LibraryLevel& level);
  // The ids a drag from this item carries: the selection when the item is selected, else it.
  QStringList draggedIds(const QString& itemId) const;
  // Checks the drag, then runs it while the button is still held.
  engine::Future<void> startDrag(QWidget* view, const QString& itemId);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void execDrag(QWidget* view, const ProvidedDrag& provided);

  QPointer<LibraryLevel> level_;
  std::optional<QPoint> pressAt_;
  QString pressedId_;
  bool checking_ = false;
};

}  // namespace orlimar
