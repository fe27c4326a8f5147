#include "import/item_drag.h"

#include "engine/async/event_stream.h"
#include "engine/platform/paths.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_open.h"
#include "gallery_commands/gallery_selection_control.h"
#include "import/item_moves.h"
#include "vault/bridge/native_handles.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QEventLoop>
#include <QHash>
#include <QMimeData>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <array>
#include <exception>

namespace orlimar {

namespace {

struct RegisteredDrag {
  std::weak_ptr<AppVault> vault;
  ItemDragRecord record;
};

QHash<QString, RegisteredDrag>& dragRegistry() {
  static QHash<QString, RegisteredDrag> drags;
  return drags;
}

QString randomBase64Id() {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), 16).toBase64());
}

// The drag's data: the library format always; for one file, a file URL that is written only
// when another application asks for it.
class ItemDragMime final : public QMimeData {
 public:
  ItemDragMime(QString dragId, std::shared_ptr<AppVault> vault, QString fileId, QString fileName)
      : dragId_(std::move(dragId)), vault_(std::move(vault)), fileId_(std::move(fileId)), name_(std::move(fileName)) {
    setData(QString::fromLatin1(kItemDragFormat), (itemDragProcessToken() + QLatin1Char(' ') + dragId_).toLatin1());
  }

  QStringList formats() const override {
    QStringList out = QMimeData::formats();
    if (!fileId_.isEmpty()) out << QStringLiteral("text/uri-list");
    return out;
  }
  bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

  // The decrypted copy that was handed out, kept until the drag is over.
  std::shared_ptr<void> takeCopy() { return std::exchange(copy_.owner, nullptr); }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    if (mimeType != QStringLiteral("text/uri-list") || fileId_.isEmpty())
      return QMimeData::retrieveData(mimeType, type);
    if (copy_.path.isEmpty() && !failed_) {
      const auto it = dragRegistry().constFind(dragId_);
      const bool permitted = it != dragRegistry().constEnd() && it->record.allowed && it->record.allowed();
      try {
        if (!permitted) throw std::runtime_error("revoked");
        copy_ = writeDragOutCopy(vault_, fileId_, name_);
      } catch (...) {
        engine::reportFailure(QStringLiteral("import.dragOut"), std::current_exception());
        failed_ = true;
      }
    }
    if (copy_.path.isEmpty()) return {};
    return QVariantList{QVariant(QUrl::fromLocalFile(copy_.path))};
  }

 private:
  QString dragId_;
  std::shared_ptr<AppVault> vault_;
  QString fileId_;
  QString name_;
  mutable DragOutCopy copy_;
  mutable bool failed_ = false;
};

std::optional<VaultItem> itemAtPoint(GalleryScreen& level, QWidget* viewport, QPointF pos) {
  std::optional<qint64> index;
  if (level.grid() && viewport == level.grid()->viewport())
    index = level.grid()->itemAtViewport(level.grid()->unscaledViewportPoint(pos));
  else if (level.list() && viewport == level.list()->viewport())
    index = level.list()->itemAtViewport(pos);
  if (!index) return std::nullopt;
  if (PagedCatalogQuery* timeline = level.pagedTimeline()) return timeline->peek(*index);
  const VaultItemList shown = level.shownItems();
  if (!shown || *index < 0 || *index >= qint64(shown->size())) return std::nullopt;
  return (*shown)[std::size_t(*index)];
}

}  // namespace

const QString& itemDragProcessToken() {
  static const QString token = randomBase64Id();
  return token;
}

QString registerItemDrag(const std::shared_ptr<AppVault>& vault, ItemDragRecord record) {
  const QString id = randomBase64Id();
  dragRegistry().insert(id, {vault, std::move(record)});
  return id;
}

void unregisterItemDrag(const QString& dragId) { dragRegistry().remove(dragId); }

QMimeData* itemDragMimeData(const QString& dragId, const QString& fileId, const QString& fileName) {
  const auto it = dragRegistry().constFind(dragId);
  if (it == dragRegistry().constEnd()) return new QMimeData;
  return new ItemDragMime(dragId, it->vault.lock(), fileId, fileName);
}

std::shared_ptr<void> takeDragOutCopy(QMimeData* mime) {
  auto* own = dynamic_cast<ItemDragMime*>(mime);
  return own ? own->takeCopy() : nullptr;
}

std::optional<ItemDragRecord> localItemDrag(const QMimeData* mime, const QObject* source,
                                            const std::shared_ptr<AppVault>& vault) {
  // Drags that come from another process have no source here.
  if (!mime || !source || !vault) return std::nullopt;
  const QString data = QString::fromLatin1(mime->data(QString::fromLatin1(kItemDragFormat)));
  const qsizetype space = data.indexOf(QLatin1Char(' '));
  if (space < 0 || data.left(space) != itemDragProcessToken()) return std::nullopt;
  const auto it = dragRegistry().constFind(data.mid(space + 1));
  if (it == dragRegistry().constEnd() || it->vault.lock() != vault) return std::nullopt;
  if (!it->record.allowed || !it->record.allowed()) return std::nullopt;
  return it->record;
}

DragOutCopy writeDragOutCopy(const std::shared_ptr<AppVault>& vault, const QString& id, const QString& name) {
  if (!vault) throw std::runtime_error("no vault");
  const QString root = engine::Paths::current().privateTempDir();
  auto folder = std::make_shared<QTemporaryDir>(QDir(root).filePath(QStringLiteral("drag-XXXXXX")));
  if (!folder->isValid()) throw engine::PathError("no private drag folder");
  QString safe = name;
  safe.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral("..")) safe = QStringLiteral("file");
  const QString path = folder->filePath(safe);

  // The receiver waits for the copy: the export runs on the vault's thread while a local
  // loop delivers its events.
  QEventLoop loop;
  std::exception_ptr failure;
  bool finished = false;
  const engine::EventStream<ExportEvent> stream = vault->exportMany({ExportSpec{id, path}});
  const engine::Subscription listening = stream.listen(
      [&](const ExportEvent& event) {
        if (event.finished) finished = true;
      },
      [&](std::exception_ptr error) {
        failure = error;
        loop.quit();
      },
      [&] { loop.quit(); });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (failure) std::rethrow_exception(failure);
  if (!finished || !QFileInfo::exists(path)) throw std::runtime_error("drag copy not written");
  return {path, folder};
}

// ---- The drag source -----------------------------------------------------------------------------------

ItemDragSource::ItemDragSource(GalleryScreen& level) : QObject(&level), level_(&level) {
  for (QAbstractScrollArea* view :
       {static_cast<QAbstractScrollArea*>(level.grid()), static_cast<QAbstractScrollArea*>(level.list())})
    if (view) view->viewport()->installEventFilter(this);
}

QStringList ItemDragSource::draggedIds(const QString& itemId) const {
  GalleryCommands* commands = levelMounted(level_) ? GalleryCommands::of(*level_) : nullptr;
  if (commands && commands->selectMode()) {
    const auto& selected = commands->selection().model().selected();
    if (selected.contains(itemId)) return selected.toList();
  }
  return {itemId};
}

bool ItemDragSource::eventFilter(QObject* watched, QEvent* event) {
  if (!levelMounted(level_)) return false;
  auto* viewport = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      pressAt_.reset();
      if (mouse->button() != Qt::LeftButton) break;
      if (const std::optional<VaultItem> item = itemAtPoint(*level_, viewport, mouse->position())) {
        pressAt_ = mouse->position().toPoint();
        pressedId_ = item->id;
        pressedFolder_ = item->isFolder;
        pressedName_ = item->name;
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (!pressAt_ || !(mouse->buttons() & Qt::LeftButton)) break;
      if ((mouse->position().toPoint() - *pressAt_).manhattanLength() < QApplication::startDragDistance()) break;
      pressAt_.reset();
      if (!galleryInteractive(*level_)) break;
      startDrag(viewport, pressedId_, pressedFolder_, pressedName_);
      return true;
    }
    case QEvent::MouseButtonRelease:
      pressAt_.reset();
      break;
    default:
      break;
  }
  return false;
}

void ItemDragSource::startDrag(QWidget* view, const QString& itemId, bool isFolder, const QString& name) {
  const QStringList ids = draggedIds(itemId);
  const std::shared_ptr<AppVault> vault = level_->vault();
  auto revoked = std::make_shared<bool>(false);
  const std::function<bool()> access = captureLevelAccess(*level_);
  const QString dragId = registerItemDrag(vault, {ids, [revoked, access] { return !*revoked && access(); }});
  const bool oneFile = ids.size() == 1 && !isFolder;
  QMimeData* mime = itemDragMimeData(dragId, oneFile ? itemId : QString(), name);
  auto* drag = new QDrag(view);
  drag->setMimeData(mime);
  drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
  *revoked = true;
  unregisterItemDrag(dragId);
  // A copy handed to another application stays a while for it to finish reading, then goes.
  if (std::shared_ptr<void> copy = takeDragOutCopy(mime))
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kDragOutKeep), qApp, [copy] {});
  drag->deleteLater();
}

}  // namespace orlimar
