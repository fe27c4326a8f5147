#pragma once

// The film strip under the viewer's photo pages: a row of small thumbnails
// of every item of the listing, the current one framed and kept centred; a
// click (or Space/Enter on a focused cell) jumps to that item.
//
// Its thumbnails come from ViewerFilmCache, a bounded least-recently-used
// cache of encoded bytes (at most 128 entries and 16 MiB; a thumbnail above
// 1 MiB is shown but never kept), filled from the opener's memory when
// possible, else from the opener's read in flight, else from batched reads
// of the stored thumbnails (at most 64 ids per call, the items nearest the
// current page first), and for photos under 256 KiB without a stored
// thumbnail from the original itself. Every failure degrades to no
// thumbnail: the cell keeps its plain background. UI thread only.

#include <QAbstractButton>
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "engine/ui/animation_controller.h"
#include "engine/ui/ordered_map.h"
#include "vault/bridge/bridge_records.h"
#include "vault/media/media_reuse.h"

class QScrollBar;

namespace orlimar {

class AppVault;

// The strip's geometry.
struct ViewerFilmMetrics {
  static constexpr double kPitch = 54;  // a cell 48 wide and 3 on each side
  static constexpr double kCellWidth = 48;
  static constexpr int kHeight = 68;
  static constexpr int kVerticalPadding = 8;
  static constexpr double kMinSidePadding = 8;
};
// The scroll offset that puts the middle of the cell at index in the middle
// of a viewport this wide, as far as the strip's extent allows.
double viewerFilmOffset(qint64 index, qint64 count, double viewport);
// The space left and right of the cells: at least 8, more to centre a short strip.
double viewerFilmSidePadding(qint64 count, double width);

class ViewerFilmCache final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxEntries = 128;
  static constexpr qint64 kMaxBytes = 16LL * 1024 * 1024;
  static constexpr int kBatchSize = 64;
  static constexpr qint64 kMaxCachedThumb = 1024LL * 1024;
  static constexpr quint64 kSmallOriginal = 256 * 1024;

  using Bytes = std::optional<QByteArray>;

  struct Deps {
    std::shared_ptr<AppVault> vault;
    // The opener's caches: cachedThumb, pendingThumb and offerThumb are used.
    MediaReuse reuse;
    // The viewer's current index (nearest-first ordering of the batches).
    std::function<qint64()> currentIndex;
    // False once the viewer closed.
    std::function<bool()> mounted;
    // Whether the name is a photo's.
    std::function<bool(const QString& name)> isImage;
    // The decrypted original of id (small photos without a stored thumbnail).
    std::function<engine::Future<QByteArray>(const QString& id)> original;
    // Offers thumbnail bytes kept here to the 512-pixel pins.
    std::function<void(const QString& id, const QByteArray& bytes)> pin;
  };

  explicit ViewerFilmCache(Deps deps, QObject* parent = nullptr);
  ~ViewerFilmCache() override;

  // The item's thumbnail bytes, or none; records index as where it was last
  // asked for. One read per id while its entry lives.
  engine::Future<Bytes> future(const VaultItem& item, qint64 index);
  // The kept bytes of id, marked as recently used.
  Bytes touchBytes(const QString& id);
  // The kept bytes of id, leaving the order alone.
  Bytes peekBytes(const QString& id) const;
  // Drops every entry and completes every waiting batched request with none
  // (memory pressure, closing); reads in flight then keep nothing.
  void clear();

  // ---- for the viewer's checks
  QList<QString> entryIds() const { return futures_.keys(); }
  QList<QString> byteIds() const { return bytes_.keys(); }
  qint64 byteTotal() const { return byteTotal_; }
  qsizetype pendingRequests() const { return requests_.size(); }

 private:
  struct Entry {
    quint64 serial = 0;
    engine::Future<Bytes> future;
  };
  QCoro::Task<Bytes> read(VaultItem item, quint64 serial);
  QCoro::Task<Bytes> source(VaultItem item);
  engine::Future<Bytes> requestSidecar(const QString& id);
  QCoro::Task<> flush();
  void store(const QString& id, const QByteArray& bytes);
  void trim();
  void remove(const QString& id);

  Deps deps_;
  engine::OrderedMap<Entry> futures_;
  engine::OrderedMap<QByteArray> bytes_;
  qint64 byteTotal_ = 0;
  QHash<QString, qint64> indexes_;
  QHash<QString, engine::Promise<Bytes>> requests_;
  bool flushQueued_ = false;
  bool flushing_ = false;
  quint64 serial_ = 0;
};

// One cell of the strip: a button showing the item's picture, its label as
// tooltip and accessible name, checked while it is the current item.
class ViewerFilmButton final : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ViewerFilmButton(qint64 index, QWidget* parent = nullptr);
  qint64 index() const { return index_; }

  void setLabel(const QString& label);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  // The picture shown (null: the plain background).
  void setPicture(const QImage& image) {
    picture_ = image;
    face_ = QPixmap();
    update();
  }
  const QImage& picture() const { return picture_; }
  // Unknown items: the placeholder glyph; failed: the broken-image one.
  void setPlaceholder(bool failed) {
    failed_ = failed;
    update();
  }
  void setPlaySymbol(bool on) {
    play_ = on;
    update();
  }
  // The id whose picture the cell shows (empty while the item is unknown),
  // the thumbnail read it waits for, and whether that read's picture is shown.
  QString itemId;
  engine::Future<ViewerFilmCache::Bytes> pictureFuture;
  bool pictureDone = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  qint64 index_;
  bool selected_ = false;
  bool failed_ = false;
  bool play_ = false;
  QImage picture_;
  // The cell as last drawn, and what it was drawn from.
  struct FaceKey {
    QSize size;
    double frame = -1;
    bool focus = false, failed = false, play = false, unknown = false;
    QRgb accent = 0;
    bool operator==(const FaceKey&) const = default;
  };
  void paintFace(QPixmap& face, double t, const QColor& accent) const;
  QPixmap face_;
  FaceKey faceKey_;
  engine::AnimationController frame_;  // 0 unselected … 1 selected
};

class ViewerFilmStrip final : public QWidget {
  Q_OBJECT

 public:
  struct Deps {
    std::function<qint64()> count;
    std::function<qint64()> currentIndex;
    std::function<std::optional<VaultItem>(qint64 index)> itemAt;
    std::function<bool(qint64 index)> loadFailed;
    std::function<bool(qint64 index)> isLoading;
    std::function<void(qint64 index)> ensureItem;
    std::function<bool()> interactive;
    std::function<void(qint64 index)> jumpTo;
    std::function<bool(const QString& name)> isImage;
    // The cell's label of a known item (its shown name).
    std::function<QString(const VaultItem& item)> nameOf;
    std::function<engine::Future<ViewerFilmCache::Bytes>(const VaultItem& item, qint64 index)> thumbFuture;
    // A decoded thumbnail at hand now, shown before the strip's own arrives.
    std::function<std::optional<QImage>(const QString& id)> syncThumb;
    // Decodes a cell's thumbnail bytes (none: a plain 256-pixel decode).
    std::function<engine::Future<QImage>(const QString& id, const QByteArray& bytes)> decodeThumb;
  };

  explicit ViewerFilmStrip(Deps deps, QWidget* parent = nullptr);

  double offset() const { return offset_; }
  double maxOffset() const;
  double sidePadding() const;
  // Moves the strip so the cell at index sits in the middle (animated over
  // 300 ms unless reduced motion or animate is false).
  void centerOn(qint64 index, bool animate = true);
  // Rebuilds the cells (the current index, the count or an item changed).
  void refresh();
  // The live cell of index, if within view.
  ViewerFilmButton* cellAt(qint64 index) const { return cells_.value(index).data(); }
  QSize sizeHint() const override { return {400, ViewerFilmMetrics::kHeight}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setOffset(double offset);
  void layoutCells();
  void fillCell(ViewerFilmButton* cell);
  void metricsMaybeChanged();

  Deps deps_;
  double offset_ = 0;
  double animFrom_ = 0;
  double animTo_ = 0;
  engine::AnimationController scroll_;
  std::optional<std::pair<double, double>> metrics_;  // viewport width, maximum offset
  QHash<qint64, QPointer<ViewerFilmButton>> cells_;
};

}  // namespace orlimar
