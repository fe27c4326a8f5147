/*
 * Lays the pages out as a column of rectangles scaled from their point sizes and fills them with
 * pictures asked of the child one at a time. A new document, zoom, size or scroll position leads
 * to drawNext(), which asks for one missing picture; when it arrives it is stored and painted, and
 * drawNext() runs again until the pages near the view are done. generation_ tells answers for the
 * present document from late ones for an earlier one.
 */
#include "documents/pdf_pages_view.h"

#include "shell/kit/theme.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace orlimar {

namespace {

// Longest side, in device pixels, that a picture is asked for. A page laid out larger gets a
// smaller picture, which paintEvent() stretches over its rectangle.
constexpr int kMaxDrawnSide = 8192;
// Pages kept drawn on either side of those in view.
constexpr int kNeighbours = 1;

}  // namespace

PdfPagesView::PdfPagesView(int margin, QWidget* parent) : QAbstractScrollArea(parent), margin_(margin) {
  viewport()->setAutoFillBackground(false);
  horizontalScrollBar()->setSingleStep(20);
  verticalScrollBar()->setSingleStep(20);
}

PdfPagesView::~PdfPagesView() = default;

void PdfPagesView::setDocument(PdfDocumentApart* pages, std::vector<QSizeF> sizes) {
  ++generation_;
  pages_ = pages;
  sizes_ = pages ? std::move(sizes) : std::vector<QSizeF>();
  drawn_.clear();
  relayout();
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
  viewport()->update();
  drawNext();
}

QSizeF PdfPagesView::pagePointSize(int index) const {
  return index >= 0 && index < pageCount() ? sizes_[static_cast<size_t>(index)] : QSizeF();
}

void PdfPagesView::setZoomFactor(double zoom) {
  if (zoom <= 0 || zoom == zoom_) return;
  zoom_ = zoom;
  relayout();
  viewport()->update();
  emit zoomFactorChanged(zoom_);
  drawNext();
}

// One below another, centred, with the margin around the document and
// between the pages.
void PdfPagesView::relayout() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // A point is 1/72 inch: at 96 dots per inch and zoom 1.5 the scale is 2, so a page 600 points
  // wide takes 1200 pixels.
  const double scale = (screen ? screen->logicalDotsPerInch() : 72.0) / 72.0 * zoom_;
  rects_.clear();
  int widest = 0;
  std::vector<QSize> sizes;
  for (const QSizeF& points : sizes_) {
    sizes.push_back(QSizeF(points * scale).toSize());
    widest = std::max(widest, sizes.back().width());
  }
  contentWidth_ = std::max(widest + 2 * margin_, viewport()->width());
  int y = margin_;
  for (const QSize& size : sizes) {
    rects_.emplace_back((contentWidth_ - size.width()) / 2, y, size.width(), size.height());
    y += size.height() + margin_;
  }
  contentHeight_ = sizes.empty() ? 0 : y;
  // The ranges come after rects_ is complete: a narrower range can move the value, and that calls
  // scrollContentsBy(), which reads rects_.
  horizontalScrollBar()->setRange(0, std::max(0, contentWidth_ - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

QRectF PdfPagesView::pageRect(int index) const {
  return index >= 0 && index < static_cast<int>(rects_.size()) ? QRectF(rects_[static_cast<size_t>(index)]) : QRectF();
}

QSize PdfPagesView::drawSize(int index) const {
  const QSize size = (QSizeF(rects_[static_cast<size_t>(index)].size()) * devicePixelRatioF()).toSize();
  if (size.isEmpty()) return {};
  // Scaled down in proportion: 10000 by 5000 is asked for as 8192 by 4096.
  return size.width() > kMaxDrawnSide || size.height() > kMaxDrawnSide
             ? size.scaled(kMaxDrawnSide, kMaxDrawnSide, Qt::KeepAspectRatio)
             : size;
}

// A picture made at another zoom has another size and so counts as missing, yet it is still
// painted, stretched, until the new one replaces it.
bool PdfPagesView::pageDrawn(int index) const {
  const auto it = drawn_.find(index);
  return it != drawn_.end() && it->second.size() == drawSize(index);
}

// The pages that meet the view, and around more on either side.
std::vector<int> PdfPagesView::pagesInView(int around) const {
  const QRect visible(horizontalScrollBar()->value(), verticalScrollBar()->value(), viewport()->width(),
                      viewport()->height());
  // Page bottoms rise with the index, so a binary search finds the first page that is not wholly
  // above the view.
  const auto first = std::lower_bound(rects_.begin(), rects_.end(), visible.top(),
                                      [](const QRect& r, int top) { return r.bottom() < top; });
  std::vector<int> out;
  for (auto it = first; it != rects_.end() && it->top() <= visible.bottom(); ++it)
    out.push_back(static_cast<int>(it - rects_.begin()));
  if (out.empty()) return out;
  const int from = std::max(0, out.front() - around);
  const int to = std::min(pageCount() - 1, out.back() + around);
  out.clear();
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Asks the child for the next page in view that lacks its picture at this
// zoom, one at a time; pictures of pages far from the view are let go.
void PdfPagesView::drawNext() {
  // While a request is under way nothing more is asked; when its picture comes, drawNext() looks
  // again at what is in view by then.
  if (!pages_ || pages_->ended() || pages_->busy()) return;
  const std::vector<int> kept = pagesInView(kNeighbours);
  for (auto it = drawn_.begin(); it != drawn_.end();)
    it = std::find(kept.begin(), kept.end(), it->first) == kept.end() ? drawn_.erase(it) : std::next(it);
  // Those in view first, then their neighbours.
  std::vector<int> order = pagesInView(0);
  for (int i : kept)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  for (int index : order) {
    if (pageDrawn(index)) continue;
    const QSize size = drawSize(index);
    if (size.isEmpty()) continue;
    const quint64 generation = generation_;
    pages_->draw(index, size).then(this, [this, generation, index](const engine::Future<PdfPageAnswer>& answer) {
      if (generation != generation_) return;
      PdfPageAnswer page;
      try {
        page = answer.result();
      } catch (...) {
        return;  // the document went away
      }
      // A failure ends the chain: it is reported and no further page is asked for here.
      if (page.outcome != PdfPageAnswer::Outcome::drawn) {
        emit failed(page.outcome);
        return;
      }
      page.page.setDevicePixelRatio(devicePixelRatioF());
      // If the zoom changed while the page was being drawn, the picture is kept all the same; its
      // size no longer matches, so the drawNext() below asks for that page again if it is still
      // near the view.
      drawn_[index] = std::move(page.page);
      viewport()->update();
      emit pageShown(index);
      drawNext();
    });
    return;
  }
}

void PdfPagesView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), P::ink());
  const QPoint origin(horizontalScrollBar()->value(), verticalScrollBar()->value());
  for (int index : pagesInView(0)) {
    const QRect page = rects_[static_cast<size_t>(index)].translated(-origin);
    painter.fillRect(page, Qt::white);
    const auto it = drawn_.find(index);
    if (it != drawn_.end()) painter.drawImage(page, it->second);
  }
}

void PdfPagesView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
  drawNext();
}

void PdfPagesView::scrollContentsBy(int, int) {
  viewport()->update();
  drawNext();
}

}  // namespace orlimar
