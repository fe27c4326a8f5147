/*
 * Builds and paints the card that previews one item. prepare() picks the kind, starts the matching
 * loader and, for a video, a clip session as well; each of them reports back through refresh().
 * shows() derives a single display state from the loaders' flags, and both refresh() and
 * paintEvent() ask it, so the spinner and the painting agree. generation_ ties a load to the item
 * it was started for: setItem() and the destructor raise it, and a loader that resumes with an
 * older number drops its result.
 */
#include "viewer/viewer_menu_preview.h"
#include "shell/kit/human_format.h"

#include "engine/async/spawn.h"
#include "gallery/gallery_tiles.h"
#include "l10n/texts.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"
#include "vault/media/derivative_jobs.h"
#include "vault/media/display_reads.h"
#include "vault/media/media_pool.h"
#include "vault/media_kinds.h"

#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orlimar {

namespace {

// The order matters: a folder called "a.jpg" stays a folder, and a text file whose name counts as
// secret falls through to other, so its icon is shown and its content is not read.
ItemMenuPreview::Kind kindOf(const VaultItem& item) {
  if (item.isFolder) return ItemMenuPreview::Kind::folder;
  if (isImageFileName(item.name)) return ItemMenuPreview::Kind::photo;
  if (isVideoFileName(item.name)) return ItemMenuPreview::Kind::video;
  if (isTextFileName(item.name) && !isSecretName(item.name)) return ItemMenuPreview::Kind::text;
  return ItemMenuPreview::Kind::other;
}

// The text wrapped into rect, cut with an ellipsis where it would not fit.
QString elidedToLines(const QFontMetrics& metrics, const QString& text, const QRect& rect) {
  const auto fits = [&](const QString& candidate) {
    return metrics.boundingRect(QRect(0, 0, rect.width(), 100000), Qt::TextWordWrap | Qt::AlignHCenter, candidate)
               .height() <= rect.height();
  };
  if (fits(text)) return text;
  int lo = 0;
  int hi = int(text.size());
  // Binary search for the longest prefix that fits together with the ellipsis. mid rounds up
  // because lo moves to mid: with lo 4 and hi 5, rounding down would give 4 again and never end.
  // If no prefix fits, lo stays 0 and the ellipsis stands alone.
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (fits(text.left(mid) + QChar(0x2026)))
      lo = mid;
    else
      hi = mid - 1;
  }
  return text.left(lo) + QChar(0x2026);
}

QColor cardColour() { return P::brightness() == Brightness::dark ? QColor(0x16, 0x17, 0x1B) : QColor(Qt::white); }

engine::Future<QImage> decodeAt(QByteArray bytes, int width) {
  // The closure owns the bytes, so the decode on the pool does not depend on the card staying
  // alive.
  return runOnMediaPool([bytes = std::move(bytes), width] { return decodeImageAtWidth(bytes, width); });
}

}  // namespace

QStringList itemMenuPreviewLines(const QString& text) {
  // The pair comes first in the pattern, so "a\r\nb" gives two lines and not three. An empty text
  // gives one empty line.
  static const QRegularExpression breaks(QStringLiteral("\\r\\n|\\r|\\n"));
  return text.split(breaks);
}

int itemMenuPreviewDecodeWidth(std::optional<int> lentDecodeWidth, double devicePixelRatio) {
  // The card's full width in device pixels, rounded up. A lent width below it would have to be
  // enlarged when painted, so it is used only when it is at least as large.
  const int target = int(std::ceil(devicePixelRatio * ItemMenuPreview::kMaxWidth));
  return lentDecodeWidth && *lentDecodeWidth >= target ? *lentDecodeWidth : target;
}

// At scale 1 a message line takes 17 and the name 16, so the icon needs 2 * 17 + 16 + 46 = 96. At
// height 96 the message gets (96 - 16 - 6 - 40) / 17 = 2 lines; at 55 there is no icon and 33 / 17
// leaves one. The clamp keeps one line even on a card too low for it.
ItemMenuUnavailableFit itemMenuUnavailableFit(double height, double textScale) {
  const double a = std::ceil(13 * textScale * 1.3);
  const double b = std::ceil(12 * textScale * 1.3);
  ItemMenuUnavailableFit fit;
  fit.icon = height >= 2 * a + b + 46;
  fit.lines = std::clamp(int(std::floor((height - b - 6 - (fit.icon ? 40 : 0)) / a)), 1, 2);
  return fit;
}

ItemMenuPreview::ItemMenuPreview(ItemMenuPreviewArgs args, QWidget* parent) : QWidget(parent), args_(std::move(args)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(args_.item.name);
  spinner_ = new CircularSpinner(24, 2, this);
  spinner_->setAccessibleName(texts().loading());
  // Runs last because refresh() needs the spinner. Nobody can be connected to changed() yet, so
  // the creator has to read the first size from the widget.
  prepare();
}

ItemMenuPreview::~ItemMenuPreview() {
  ++generation_;
  // Disposes the session while the card's members still exist; as a child object it would
  // otherwise go only after them.
  stopVideo();
}

void ItemMenuPreview::setItem(const VaultItem& item) {
  const VaultItem& was = args_.item;
  // A change to any other field of the item leaves the running loads and the clip alone.
  if (item.id == was.id && item.name == was.name && item.size == was.size && item.isFolder == was.isFolder) return;
  args_.item = item;
  // Raised before prepare(), which hands the new number to the loaders it starts.
  ++generation_;
  stopVideo();
  prepare();
}

void ItemMenuPreview::stopVideo() {
  if (!session_) return;
  // The member is emptied before dispose(), so a call back into the card meanwhile finds no
  // session.
  MenuClipSession* session = std::exchange(session_, nullptr);
  if (clipView_) clipView_->deleteLater();
  session->dispose();
  session->deleteLater();
}

void ItemMenuPreview::prepare() {
  kind_ = kindOf(args_.item);
  pictureDone_ = videoThumbDone_ = textDone_ = textFailed_ = decoding_ = false;
  picture_ = QImage();
  text_.clear();
  const quint64 generation = generation_;
  switch (kind_) {
    case Kind::photo: {
      std::optional<MediaDisplaySource> lent =
          args_.reuse.bestDisplay ? args_.reuse.bestDisplay(args_.item.id) : std::nullopt;
      engine::spawn(this, loadPicture(generation, std::move(lent)), QStringLiteral("menuPreview.photo"));
      break;
    }
    case Kind::video:
      engine::spawn(this, loadVideoThumb(generation), QStringLiteral("menuPreview.videoThumb"));
      session_ = new MenuClipSession(args_.vault, args_.item.id, this);
      // Connected before the start, so that no state is missed. The thumbnail loads alongside and
      // fills the card until the clip has a frame.
      connect(session_, &MenuClipSession::stateChanged, this, [this] { refresh(); });
      session_->start();
      break;
    case Kind::text:
      engine::spawn(this, loadText(generation), QStringLiteral("menuPreview.text"));
      break;
    case Kind::folder:
    case Kind::other:
      break;
  }
  // Folders and other files load nothing, so this is the call that brings up their icon.
  refresh();
}

QCoro::Task<> ItemMenuPreview::loadPicture(quint64 generation, std::optional<MediaDisplaySource> lent) {
  const engine::Guard guard(this);
  std::optional<QByteArray> bytes;
  if (lent) {
    bytes = lent->bytes;
  } else if (args_.thumbnail) {
    // Capped at the largest signed 64-bit value, so that a huge size cannot turn negative if it is
    // converted to a signed type.
    const auto size = std::min<uint64_t>(args_.item.size, uint64_t(std::numeric_limits<qint64>::max()));
    engine::Future<std::optional<QByteArray>> request = args_.thumbnail(args_.item.id, size);
    try {
      bytes = co_await request;
    } catch (...) {
      bytes.reset();
    }
  }
  // Needed after each wait: the card may be gone or show another item. The guard is tested first,
  // because generation_ can be read only while the card exists.
  if (!guard || generation != generation_) co_return;
  if (!bytes || bytes->isEmpty()) {
    pictureDone_ = true;
    refresh();
    co_return;
  }
  // With the picture not yet done, this flag makes shows() answer decoding, which swaps the
  // spinner for a glyph.
  decoding_ = true;
  refresh();
  // A lent source at the card's width; the library's thumbnail at its size.
  const int width =
      lent ? itemMenuPreviewDecodeWidth(lent->decodeWidth, devicePixelRatioF()) : std::numeric_limits<int>::max();
  engine::Future<QImage> decoded = decodeAt(*bytes, width);
  QImage image;
  try {
    image = co_await decoded;
  } catch (...) {
    image = QImage();
  }
  if (!guard || generation != generation_) co_return;
  decoding_ = false;
  // Set for a failed decode too: a null picture that is done counts as unavailable.
  pictureDone_ = true;
  picture_ = image;
  refresh();
}

QCoro::Task<> ItemMenuPreview::loadVideoThumb(quint64 generation) {
  const engine::Guard guard(this);
  std::optional<QByteArray> bytes;
  if (args_.videoThumbnail) {
    engine::Future<std::optional<QByteArray>> request = args_.videoThumbnail(args_.item.id);
    try {
      bytes = co_await request;
    } catch (...) {
      bytes.reset();
    }
  }
  QImage image;
  // A stale card starts no decode here and leaves at the check below.
  if (guard && generation == generation_ && bytes && !bytes->isEmpty()) {
    engine::Future<QImage> decoded = decodeAt(*bytes, std::numeric_limits<int>::max());
    try {
      image = co_await decoded;
    } catch (...) {
      image = QImage();
    }
  }
  if (!guard || generation != generation_) co_return;
  // Set even without an image, since a failed clip is shown as unavailable only once this request
  // has ended.
  videoThumbDone_ = true;
  picture_ = image;
  refresh();
}

QCoro::Task<> ItemMenuPreview::loadText(quint64 generation) {
  const engine::Guard guard(this);
  QString text;
  bool failed = false;
  try {
    const std::shared_ptr<DocumentThumbnailer> reader = documentThumbnailer();
    // A missing reader takes the same path as a failed read. An empty text is no failure and gives
    // an empty card.
    if (!reader) throw std::runtime_error("no text reader");
    engine::Future<QString> reading = reader->readTextPreview(args_.vault, args_.item.id);
    text = co_await reading;
  } catch (...) {
    failed = true;
  }
  if (!guard || generation != generation_) co_return;
  textDone_ = true;
  textFailed_ = failed;
  text_ = text;
  refresh();
}

ItemMenuPreview::Shows ItemMenuPreview::shows() const {
  switch (kind_) {
    case Kind::folder:
    case Kind::other:
      return Shows::icon;
    case Kind::text:
      if (!textDone_) return Shows::loading;
      return textFailed_ ? Shows::unavailable : Shows::text;
    case Kind::photo:
      if (!pictureDone_) return decoding_ ? Shows::decoding : Shows::loading;
      return picture_.isNull() ? Shows::unavailable : Shows::picture;
    case Kind::video: {
      const MenuClipState clip = session_ ? session_->state() : MenuClipState{};
      // Either source is enough, so a clip that fails after its thumbnail has loaded leaves the
      // thumbnail in place.
      if (clip.hasFrame || !picture_.isNull()) return Shows::picture;
      // A failed clip keeps the spinner until the thumbnail request is done.
      return clip.failed && videoThumbDone_ ? Shows::unavailable : Shows::loading;
    }
  }
  return Shows::icon;
}

QSize ItemMenuPreview::sizeHint() const {
  QSize picture;
  if (kind_ == Kind::photo && !picture_.isNull()) picture = picture_.size();
  if (kind_ == Kind::video) {
    const MenuClipState clip = session_ ? session_->state() : MenuClipState{};
    // The clip's own size goes before the thumbnail's, so the card takes the shape of the video as
    // soon as it is known.
    if (clip.displaySize && clip.displaySize->width() > 0 && clip.displaySize->height() > 0)
      picture = *clip.displaySize;
    else if (!picture_.isNull())
      picture = picture_.size();
  }
  // Covers both no picture and one with a zero side; the card then has its fixed box.
  if (picture.isEmpty()) return {kMaxWidth, kBoxHeight};
  // Small pictures are enlarged to the limits as well. An extreme aspect ratio could round one
  // side down to 0, hence the minimum of one pixel.
  return picture.scaled(kMaxWidth, kMaxHeight, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

void ItemMenuPreview::refresh() {
  const Shows now = shows();
  spinner_->setVisible(now == Shows::loading);
  if (kind_ == Kind::video && session_) {
    const MenuClipState clip = session_->state();
    if (clip.attached && !clip.failed && !clipView_) {
      clipView_ = session_->buildVideo(this);
      if (clipView_) {
        clipView_->setAttribute(Qt::WA_TransparentForMouseEvents);
        clipView_->setFocusPolicy(Qt::NoFocus);
        // A new view needs this even when the card keeps its size and gets no resize event.
        placeClip();
      }
    }
    // Shown from the start (an OpenGL view opens its clip only then); it
    // draws nothing but the clip's frames.
    if (clipView_) clipView_->setVisible(clip.attached && !clip.failed);
  }
  // The hint depends on the content and not on the current size, so resizing does not ask for
  // another resize.
  if (sizeHint() != size()) {
    resize(sizeHint());
    updateGeometry();
  }
  update();
  // Sent after the resize, so listeners read the new size.
  emit changed();
}

void ItemMenuPreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  placeClip();
}

void ItemMenuPreview::placeClip() {
  if (!clipView_) return;
  clipView_->setGeometry(rect());
  // The clip keeps to the card's rounded corners.
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  // The clip path in paintEvent() does not reach child widgets, so the view needs a mask of its
  // own.
  clipView_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
}

void ItemMenuPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  painter.setClipPath(clip);
  painter.fillRect(rect(), cardColour());
  const QRectF box(rect());
  const Shows now = shows();
  const auto nameBlock = [&](double top, double px, int lines) {
    // The font is set before the name is cut, because elidedToLines() measures with the painter's
    // current metrics.
    painter.setFont(baseFont(px));
    painter.setPen(P::text());
    const QRectF area(20, top, box.width() - 40, std::ceil(px * 1.3) * lines + 2);
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     elidedToLines(painter.fontMetrics(), args_.item.name, area.toRect()));
  };
  switch (now) {
    case Shows::picture:
      // Null while only the clip has a picture; the card then paints its background and the view
      // on top draws the frames.
      if (!picture_.isNull()) {
        const QSizeF fitted = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), picture_);
      }
      break;
    case Shows::decoding: {
      const VaultGlyph glyph = kind_ == Kind::video ? glyphs::camera() : glyphs::photos();
      glyph.paint(painter, QRectF(box.center() - QPointF(16, 16), QSizeF(32, 32)), P::mist());
      break;
    }
    case Shows::text: {
      painter.setFont(monoFont(12));
      painter.setPen(P::text());
      const QFontMetricsF metrics(painter.font());
      const double line = std::ceil(12 * 1.4);
      const QRectF area = box.adjusted(14, 14, -14, -14);
      const QStringList lines = itemMenuPreviewLines(text_);
      int y = 0;
      // At most nine lines of 17 pixels, with one pixel of tolerance. An area 100 high takes five:
      // 5 * 17 = 85 fits, 6 * 17 = 102 exceeds 101.
      for (int i = 0; i < lines.size() && y < 9 && (y + 1) * line <= area.height() + 1; ++i, ++y) {
        // Repeats the loop's limits for the following line, so the two must change together.
        // Otherwise the last line drawn would lose the ellipsis that tells of more text.
        const bool last = y == 8 || i == lines.size() - 1 || (y + 2) * line > area.height() + 1;
        QString shown = metrics.elidedText(lines[i], Qt::ElideRight, area.width());
        if (last && i < lines.size() - 1 && !shown.endsWith(QChar(0x2026))) shown += QChar(0x2026);
        painter.drawText(QPointF(area.left(), area.top() + y * line + metrics.ascent()), shown);
      }
      break;
    }
    case Shows::icon: {
      // Raised 20 above the centre to make room for the name: the square ends 6 below the centre
      // and the name starts at 18.
      const QRectF square(box.center().x() - 26, box.center().y() - 26 - 20, 52, 52);
      if (kind_ == Kind::folder)
        paintFolderIcon(painter, square);
      else
        fileGlyph(fileGlyphFor(args_.item.name))
            .paint(painter, square, isSecretName(args_.item.name) ? P::accent() : P::steel());
      nameBlock(square.bottom() + 12, 13, 2);
      break;
    }
    case Shows::unavailable: {
      const ItemMenuUnavailableFit fit = itemMenuUnavailableFit(box.height(), 1.0);
      // Centres the whole block with the measures itemMenuUnavailableFit() uses at scale 1. With
      // icon and two lines it is 40 + 34 + 6 + 16 = 96 high, so a box of 200 starts it at 52.
      double top = (box.height() - ((fit.icon ? 40 : 0) + std::ceil(13 * 1.3) * fit.lines + 6 + 16)) / 2;
      if (fit.icon) {
        glyphs::warning().paint(painter, QRectF(box.center().x() - 16, top, 32, 32), P::mist());
        top += 40;
      }
      painter.setFont(baseFont(13));
      painter.setPen(P::text());
      const QRectF message(16, top, box.width() - 32, std::ceil(13 * 1.3) * fit.lines);
      painter.drawText(message, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, texts().unsupportedFormat());
      painter.setFont(baseFont(12));
      painter.setPen(P::mist());
      const QRectF name(16, message.bottom() + 6, box.width() - 32, std::ceil(12 * 1.3));
      painter.drawText(
          name, Qt::AlignHCenter | Qt::AlignTop,
          painter.fontMetrics().elidedText(displayedName(args_.item.name), Qt::ElideRight, int(name.width())));
      break;
    }
    // Nothing to paint: the spinner is a child widget that refresh() shows.
    case Shows::loading:
      break;
  }
}

}  // namespace orlimar
