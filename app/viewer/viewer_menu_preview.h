#pragma once

// The card an item's context menu shows above its rows: a photo shows the
// best picture the library already decoded, else its thumbnail; a video
// plays a muted looping clip over its thumbnail (viewer_menu_clip.h); a
// text document shows its first lines; a folder or any other file its icon
// and name (a password item never its content). At most 280 wide and 360
// tall, rounded by 16. What the card waits for is dropped when it goes; a
// rename or replacement of the item starts it over (setItem). UI thread only.

#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <optional>

#include "gallery_commands/gallery_commands_hooks.h"
#include "viewer/viewer_menu_clip.h"

class QLabel;

namespace orlimar {

class CircularSpinner;

// The width a photo's lent display source is decoded at for the card: its
// own decode when that is at least the card's width in device pixels,
// else exactly that width.
int itemMenuPreviewDecodeWidth(std::optional<int> lentDecodeWidth, double devicePixelRatio);
// The lines of a text preview: a line ends at CR LF, at a lone CR (old Mac
// files) or at LF.
QStringList itemMenuPreviewLines(const QString& text);

// How the "Preview not available" block fits a height with the text scale:
// whether the warning icon shows, and on how many lines the message wraps.
struct ItemMenuUnavailableFit {
  bool icon = true;
  int lines = 2;
  bool operator==(const ItemMenuUnavailableFit&) const = default;
};
ItemMenuUnavailableFit itemMenuUnavailableFit(double height, double textScale);

class ItemMenuPreview final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 280;
  static constexpr int kMaxHeight = 360;
  static constexpr int kBoxHeight = 160;
  static constexpr int kRadius = 16;

  enum class Kind { folder, photo, video, text, other };
  enum class Shows { loading, decoding, picture, text, icon, unavailable };

  explicit ItemMenuPreview(ItemMenuPreviewArgs args, QWidget* parent = nullptr);
  ~ItemMenuPreview() override;

  // The item was renamed or replaced while the menu is open: starts over
  // unless nothing that matters changed.
  void setItem(const VaultItem& item);

  Kind kind() const { return kind_; }
  Shows shows() const;
  const QImage& picture() const { return picture_; }
  const QString& text() const { return text_; }
  MenuClipSession* session() const { return session_; }
  // The clip's picture.
  QWidget* clipView() const { return clipView_; }
  QSize sizeHint() const override;

 signals:
  void changed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void prepare();
  void stopVideo();
  void refresh();
  void placeClip();
  QCoro::Task<> loadPicture(quint64 generation, std::optional<MediaDisplaySource> lent);
  QCoro::Task<> loadVideoThumb(quint64 generation);
  QCoro::Task<> loadText(quint64 generation);

  ItemMenuPreviewArgs args_;
  Kind kind_ = Kind::other;
  quint64 generation_ = 0;
  // What the requests gave: pending (none), done, or done without a result.
  bool pictureDone_ = false;
  bool decoding_ = false;
  QImage picture_;
  bool videoThumbDone_ = false;
  bool textDone_ = false;
  bool textFailed_ = false;
  QString text_;
  MenuClipSession* session_ = nullptr;
  QPointer<QWidget> clipView_;
  CircularSpinner* spinner_ = nullptr;
};

}  // namespace orlimar
