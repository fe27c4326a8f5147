#include "import/item_drag.h"

#include "engine/async/event_stream.h"
#include "engine/async/spawn.h"
#include "engine/platform/paths.h"
#include "import/item_moves.h"
#include "import/private_temporaries.h"
#include "l10n/app_localizations.h"
#include "security/hidden_items.h"
#include "security/vault_privacy_changes.h"
#include "shell/feedback/undo_bar.h"
#include "vault/bridge/native_handles.h"
#include "vault/media_kinds.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDir>
#include <QDrag>
#include <QEventLoop>
#include <QHash>
#include <QMimeData>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>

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
// Runs a local loop until the future is finished.
template<typename T>
void waitHere(const engine::Future<T>& future, QEventLoop::ProcessEventsFlags flags) {
  if (future.isFinished()) return;
  QEventLoop loop;
  future.then(&loop, [&loop] { loop.quit(); });
  loop.exec(flags);
}

// The decrypted copy of the dragged file, written only while permitted holds: the hidden-area
// question first when the drag started in a hidden scope, then the item read again, which must
// be the same visible, draggable file as at the start. Fails with "revoked", "cancelled" or
// "unavailable".
DragOutCopy produceDragOut(const std::shared_ptr<AppVault>& vault, const DragOutFile& file,
                           const std::function<bool()>& permitted) {
  if (!vault || !permitted()) throw std::runtime_error("revoked");
  const bool inHiddenScope = file.hiddenContext != nullptr;
  if (inHiddenScope) {
    const std::shared_ptr<HiddenScope> scope = HiddenScope::of(file.hiddenContext);
    if (!scope || !scope->active()) throw std::runtime_error("revoked");
    // The receiver waits while the question is open; the user answers it.
    const engine::Future<bool> asked = confirmHiddenExport(file.hiddenContext);
    waitHere(asked, QEventLoop::AllEvents);
    if (asked.hasError() || !asked.result()) throw std::runtime_error("cancelled");
    if (!permitted()) throw std::runtime_error("revoked");
  }
  const engine::Future<std::vector<VaultItem>> reading = vault->getManyVisible({file.id}, file.hiddenMode);
  waitHere(reading, QEventLoop::ExcludeUserInputEvents);
  if (reading.hasError() || !permitted()) throw std::runtime_error("unavailable");
  const std::vector<VaultItem>& records = reading.result();
  if (records.size() != 1 || records[0].id != file.id || records[0].name != file.name || records[0].isFolder ||
      !draggableItem(records[0], inHiddenScope))
    throw std::runtime_error("unavailable");
  return writeDragOutCopy(vault, file.id, file.name, records[0].size, permitted);
}

class ItemDragMime final : public QMimeData {
 public:
  ItemDragMime(QString dragId, std::shared_ptr<AppVault> vault, DragOutFile file)
      : dragId_(std::move(dragId)), vault_(std::move(vault)), file_(std::move(file)) {
    setData(QString::fromLatin1(kItemDragFormat), (itemDragProcessToken() + QLatin1Char(' ') + dragId_).toLatin1());
  }

  QStringList formats() const override {
    QStringList out = QMimeData::formats();
    if (!file_.id.isEmpty()) out << QStringLiteral("text/uri-list");
    return out;
  }
  bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

  // The decrypted copy that was handed out, kept until the drag is over.
  std::shared_ptr<void> takeCopy() { return std::exchange(copy_.owner, nullptr); }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    if (mimeType != QStringLiteral("text/uri-list") || file_.id.isEmpty())
      return QMimeData::retrieveData(mimeType, type);
    if (copy_.path.isEmpty() && !failed_ && !producing_) {
      // The receiver may ask again while the hidden-area question is open: it gets nothing yet.
      producing_ = true;
      const QString dragId = dragId_;
      const std::function<bool()> permitted = [dragId] {
        const auto it = dragRegistry().constFind(dragId);
        return it != dragRegistry().constEnd() && it->record.allowed && it->record.allowed();
      };
      try {
        copy_ = produceDragOut(vault_, file_, permitted);
      } catch (...) {
        engine::reportFailure(QStringLiteral("import.dragOut"), std::current_exception());
        failed_ = true;
      }
      producing_ = false;
    }
    if (copy_.path.isEmpty()) return {};
    return QVariantList{QVariant(QUrl::fromLocalFile(copy_.path))};
  }

 private:
  QString dragId_;
  std::shared_ptr<AppVault> vault_;
  DragOutFile file_;
  mutable DragOutCopy copy_;
  mutable bool failed_ = false;
  mutable bool producing_ = false;
};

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
  return itemDragMimeData(dragId, DragOutFile{.id = fileId, .name = fileName});
}

QMimeData* itemDragMimeData(const QString& dragId, DragOutFile file) {
  const auto it = dragRegistry().constFind(dragId);
  if (it == dragRegistry().constEnd()) return new QMimeData;
  return new ItemDragMime(dragId, it->vault.lock(), std::move(file));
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

DragOutCopy writeDragOutCopy(const std::shared_ptr<AppVault>& vault, const QString& id, const QString& name,
                             std::optional<uint64_t> recordedSize, const std::function<bool()>& permitted) {
  if (!vault) throw std::runtime_error("no vault");
  auto folder = std::make_shared<OwnedTempFolder>(QString::fromLatin1(OwnedTempFolder::kDragPrefix));
  // However long the receiver keeps it, the copy goes with the window or the vault's lock.
  trackPrivateCopy(folder);
  QString safe = name;
  safe.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral("..")) safe = QStringLiteral("file");
  const QString path = folder->filePath(safe);
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw std::runtime_error("drag copy not written");

  // The receiver waits for the copy: one piece at a time is read while a local loop delivers
  // the vault's answers, and the drag must still be permitted after every piece.
  const uint64_t size = recordedSize.value_or(std::numeric_limits<uint64_t>::max());
  for (uint64_t offset = 0;;) {
    const uint64_t chunkEnd = std::min(size, offset + kDragOutChunk);
    const bool last = chunkEnd == size;
    // The last read asks for one byte past the recorded size: content longer than the
    // record shows up there.
    const engine::Future<QByteArray> reading = vault->readRange(id, offset, last ? chunkEnd + 1 : chunkEnd);
    waitHere(reading, QEventLoop::ExcludeUserInputEvents);
    const QByteArray piece = reading.result();
    if (permitted && !permitted()) throw std::runtime_error("revoked");
    const uint64_t expected = chunkEnd - offset;
    if (recordedSize ? uint64_t(piece.size()) != expected : uint64_t(piece.size()) > expected)
      throw std::runtime_error("incomplete");
    if (!piece.isEmpty() && out.write(piece) != piece.size()) throw std::runtime_error("drag copy not written");
    // Without a recorded size the content ends at the first short piece.
    if (last || uint64_t(piece.size()) < expected) break;
    offset = chunkEnd;
  }
  if (!out.flush()) throw std::runtime_error("drag copy not written");
  out.close();
  return {path, folder};
}

// ---- Checks at the start of a drag ------------------------------------------------------------------

bool draggableItem(const VaultItem& item, bool inHiddenScope) {
  if (isPasswordArtifact(item.name, item.isFolder)) return false;
  return inHiddenScope || !item.hidden.value_or(false);
}

QStringList draggedItemIds(LibraryLevel& level, const QString& itemId) {
  if (!level.isDisposed() && level.selectMode()) {
    const QStringList selected = level.selectedIds();
    if (selected.contains(itemId)) return selected;
  }
  return {itemId};
}

namespace {

QCoro::Task<std::optional<ProvidedDrag>> runProvideDrag(QPointer<LibraryLevel> level, QString itemId) {
  if (!levelMounted(level) || !level->interactive()) co_return std::nullopt;
  ProvidedDrag drag;
  drag.ids = draggedItemIds(*level, itemId);
  drag.hiddenMode = level->hiddenModeValue();
  const std::shared_ptr<HiddenScope> scope = HiddenScope::of(level->widget());
  drag.inHiddenScope = scope && scope->active();
  const std::shared_ptr<AppVault> vault = level->vault();
  const uint8_t mode = drag.hiddenMode;
  const quint64 epoch = level->state().privacyEpoch;
  const std::function<bool()> access = captureFileAccess(*level);
  drag.starting = [level, vault, mode, epoch, access] {
    return levelMounted(level) && level->interactive() && level->vault() == vault && level->hiddenModeValue() == mode &&
           level->state().privacyEpoch == epoch && access();
  };
  if (!vault) co_return std::nullopt;

  std::optional<VaultItem> pointed;
  for (qsizetype at = 0; at < drag.ids.size(); at += kDragCheckChunk) {
    const qsizetype end = std::min(drag.ids.size(), at + qsizetype(kDragCheckChunk));
    const std::vector<QString> chunk(drag.ids.begin() + at, drag.ids.begin() + end);
    std::vector<VaultItem> records;
    bool failed = false;
    try {
      const auto reading = vault->getManyVisible(chunk, mode);
      records = co_await reading;
    } catch (...) {
      engine::reportFailure(QStringLiteral("import.dragCheck"), std::current_exception());
      failed = true;
    }
    if (failed) {
      if (levelMounted(level) && drag.starting())
        showVaultStatus(level->widget(), AppLocalizations::current().feedbackLoadFailed());
      co_return std::nullopt;
    }
    // Items that went away, or hidden ones outside the level's mode, are not returned.
    if (!drag.starting() || records.size() != chunk.size()) co_return std::nullopt;
    for (const VaultItem& record : records) {
      if (!draggableItem(record, drag.inHiddenScope)) co_return std::nullopt;
      if (record.id == itemId) pointed = record;
    }
  }
  if (!pointed) co_return std::nullopt;
  drag.item = std::move(*pointed);
  co_return drag;
}

}  // namespace

engine::Future<std::optional<ProvidedDrag>> provideItemDrag(LibraryLevel& level, QString itemId) {
  return engine::toFuture(runProvideDrag(&level, std::move(itemId)));
}

// ---- The drag source -----------------------------------------------------------------------------------

ItemDragSource::ItemDragSource(LibraryLevel& level) : QObject(&level), level_(&level) {
  for (QWidget* viewport : level.itemViewports()) viewport->installEventFilter(this);
}

QStringList ItemDragSource::draggedIds(const QString& itemId) const {
  return levelMounted(level_) ? draggedItemIds(*level_, itemId) : QStringList{itemId};
}

bool ItemDragSource::eventFilter(QObject* watched, QEvent* event) {
  // Only the mouse concerns the screen: other events also reach here while
  // the screen is being destroyed, when it must not be asked anything.
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
  if (!levelMounted(level_)) return false;
  auto* viewport = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      pressAt_.reset();
      if (mouse->button() != Qt::LeftButton) break;
      if (const std::optional<VaultItem> item = level_->itemAt(viewport, mouse->position())) {
        pressAt_ = mouse->position().toPoint();
        pressedId_ = item->id;
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (!pressAt_ || !(mouse->buttons() & Qt::LeftButton)) break;
      if ((mouse->position().toPoint() - *pressAt_).manhattanLength() < QApplication::startDragDistance()) break;
      pressAt_.reset();
      if (checking_ || !level_->interactive()) break;
      engine::spawn(
          this, [](engine::Future<void> work) -> QCoro::Task<> { co_await work; }(startDrag(viewport, pressedId_)),
          QStringLiteral("import.drag"));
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

engine::Future<void> ItemDragSource::startDrag(QWidget* view, const QString& itemId) {
  auto run = [](QPointer<ItemDragSource> self, QPointer<QWidget> view, QString itemId) -> QCoro::Task<> {
    if (!self || !levelMounted(self->level_)) co_return;
    self->checking_ = true;
    const auto checking = provideItemDrag(*self->level_, itemId);
    const std::optional<ProvidedDrag> provided = co_await checking;
    if (!self) co_return;
    self->checking_ = false;
    // The drag goes on only while the button that started it is still held.
    if (!provided || !view || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) co_return;
    self->execDrag(view, *provided);
  };
  return engine::toFuture(run(this, view, itemId));
}

void ItemDragSource::execDrag(QWidget* view, const ProvidedDrag& provided) {
  const std::shared_ptr<AppVault> vault = level_->vault();
  // Revoked for good once the start no longer holds (privacy lock, lost access, relock).
  auto revoked = std::make_shared<bool>(!provided.starting());
  const std::function<bool()> access = captureLevelAccess(*level_);
  const QString dragId = registerItemDrag(vault, {provided.ids, [revoked, access] {
                                                    if (!*revoked && !access()) *revoked = true;
                                                    return !*revoked;
                                                  }});
  // A change of what the vault hides revokes the drag as well.
  const AppVault* identity = vault.get();
  const engine::Subscription privacy = VaultPrivacyChanges::revision().listen([revoked, identity](const qint64&) {
    if (VaultPrivacyChanges::lastVaultIs(identity) && VaultPrivacyChanges::lastVisibility()) *revoked = true;
  });
  const bool oneFile = provided.ids.size() == 1 && !provided.item.isFolder;
  DragOutFile file;
  if (oneFile)
    file = DragOutFile{.id = provided.item.id,
                       .name = provided.item.name,
                       .hiddenMode = provided.hiddenMode,
                       .hiddenContext = provided.inHiddenScope ? QPointer<QWidget>(level_->widget()) : nullptr};
  QMimeData* mime = itemDragMimeData(dragId, std::move(file));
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
