#pragma once

// The pages of a PDF one below another in a scrollable, zoomable surface,
// each page drawn by the document's child process (PdfDocumentApart), never
// in this one. Pages are laid out from their sizes alone; a page shows blank
// until its picture comes, and only the pages in view (and their near
// neighbours) keep a picture. A child that runs out of time or fails ends
// the document: failed() tells, and nothing more is asked of it. UI thread.

#include "documents/pdf_worker.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QPointer>

#include <map>
#include <vector>

namespace orlimar {

class PdfPagesView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit PdfPagesView(int margin, QWidget* parent = nullptr);
  ~PdfPagesView() override;

  // Shows the pages of pages (their sizes in points, as it answered them);
  // nullptr shows nothing. The view does not own the document.
  void setDocument(PdfDocumentApart* pages, std::vector<QSizeF> sizes);
  int pageCount() const { return static_cast<int>(sizes_.size()); }
  QSizeF pagePointSize(int index) const;

  double zoomFactor() const { return zoom_; }
  void setZoomFactor(double zoom);
  // Page index laid out at the current zoom, in the surface's pixels (the
  // scroll bars' values are its top left).
  QRectF pageRect(int index) const;
  // Whether page index shows its picture at the current zoom.
  bool pageDrawn(int index) const;

 signals:
  void zoomFactorChanged(double zoom);
  void pageShown(int index);
  // The document's child ran out of time (timedOut) or failed.
  void failed(PdfPageAnswer::Outcome outcome);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void relayout();
  QSize drawSize(int index) const;
  std::vector<int> pagesInView(int around) const;
  void drawNext();

  int margin_;
  QPointer<PdfDocumentApart> pages_;
  std::vector<QSizeF> sizes_;
  std::vector<QRect> rects_;  // at the current zoom
  int contentWidth_ = 0;
  int contentHeight_ = 0;
  double zoom_ = 1.0;
  quint64 generation_ = 0;
  std::map<int, QImage> drawn_;
};

}  // namespace orlimar
