#pragma once

// Dragging library items: every tile and row starts a drag that carries the dragged ids for
// moves and copies inside the library, and, for a single file, the file itself for other
// applications.
//
// A drag counts as the library's own only inside this process: its data names this process's
// random token and a registered drag id, and Qt reports a source widget (drags from other
// processes have none). The file offered to other applications is decrypted only when the
// receiver asks for it, into a folder of the private (0700) temporary root, and removed a
// while after the drag ended. UI thread only.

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

namespace orlimar {

class AppVault;
class GalleryScreen;

// The data format of the library's own drags: "<process token> <drag id>".
inline constexpr char kItemDragFormat[] = "application/x-orlimar-items";

// A drag under way.
struct ItemDragRecord {
  QStringList ids;
  std::function<bool()> allowed;  // false once revoked (privacy lock, access lost, relock)
};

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
std::shared_ptr<void> takeDragOutCopy(QMimeData* mime);

// How long a copy handed to another application stays after its drag ended.
inline constexpr std::chrono::seconds kDragOutKeep{120};

// Writes a decrypted copy of one item into a new folder under the private temporary root and
// answers its path; the folder goes when the returned owner is destroyed. Fails with the
// vault's error.
struct DragOutCopy {
  QString path;
  std::shared_ptr<void> owner;
};
DragOutCopy writeDragOutCopy(const std::shared_ptr<AppVault>& vault, const QString& id, const QString& name);

// Starts drags from the level's grid and list (installed once per level).
class ItemDragSource final : public QObject {
 public:
  explicit ItemDragSource(GalleryScreen& level);
  // The ids a drag from this item carries: the selection when the item is selected, else it.
  QStringList draggedIds(const QString& itemId) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void startDrag(QWidget* view, const QString& itemId, bool isFolder, const QString& name);

  QPointer<GalleryScreen> level_;
  std::optional<QPoint> pressAt_;
  QString pressedId_;
  bool pressedFolder_ = false;
  QString pressedName_;
};

}  // namespace orlimar
