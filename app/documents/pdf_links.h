#pragma once

// The links of a PDF, read from the same bytes the viewer shows (never a
// file): their areas on each page and where they lead. Pages are read on
// first use and kept. One thread at a time: the reader reads every page on
// a worker and then hands the links to the UI thread.

#include <QByteArray>
#include <QRectF>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace Poppler {
class Document;
}

namespace orlimar {

struct PdfLink {
  QRectF area;      // on the page, as fractions of its width and height from the top left
  int page = -1;    // 0-based target page of an internal link, -1 for an address
  QString address;  // the address of an external link, as the document wrote it
};

class PdfLinks {
 public:
  explicit PdfLinks(const QByteArray& bytes);
  ~PdfLinks();
  PdfLinks(const PdfLinks&) = delete;
  PdfLinks& operator=(const PdfLinks&) = delete;

  // The links of page index (0-based); none for a page that cannot be read.
  const std::vector<PdfLink>& onPage(int index);
  // The link under point (fractions of the page, as above), if any; the
  // last one drawn wins where links overlap.
  const PdfLink* at(int index, QPointF point);

 private:
  std::unique_ptr<Poppler::Document> document_;
  std::map<int, std::vector<PdfLink>> pages_;
};

}  // namespace orlimar
