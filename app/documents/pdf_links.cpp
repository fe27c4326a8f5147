/*
 * Finds the links of a PDF page and the one under a point. onPage() reads a page once and keeps
 * its list in pages_; at() searches that list. A list is not changed once read, so a pointer from
 * at() holds as long as the object does.
 */
#include "documents/pdf_links.h"

#include <poppler-link.h>
#include <poppler-qt6.h>

namespace orlimar {

PdfLinks::PdfLinks(const QByteArray& bytes) : document_(Poppler::Document::loadFromData(bytes)) {
  // A locked document is dropped and then counts like one that did not load: its pages have no
  // links.
  if (document_ && document_->isLocked()) document_.reset();
}

PdfLinks::~PdfLinks() = default;

const std::vector<PdfLink>& PdfLinks::onPage(int index) {
  auto found = pages_.find(index);
  if (found != pages_.end()) return found->second;
  // The entry is made before the checks, so an unreadable page is remembered as empty.
  std::vector<PdfLink>& links = pages_[index];
  if (!document_ || index < 0 || index >= document_->numPages()) return links;
  const std::unique_ptr<Poppler::Page> page = document_->page(index);
  if (!page) return links;
  for (const std::unique_ptr<Poppler::Link>& link : page->links()) {
    PdfLink entry{.area = link->linkArea().normalized()};
    if (link->linkType() == Poppler::Link::Goto) {
      const auto* go = static_cast<const Poppler::LinkGoto*>(link.get());
      // A link into another file is not followed.
      if (go->isExternal()) continue;
      // Poppler counts pages from 1: 5 becomes index 4.
      const int target = go->destination().pageNumber() - 1;
      if (target < 0 || target >= document_->numPages()) continue;
      entry.page = target;
    } else if (link->linkType() == Poppler::Link::Browse) {
      entry.address = static_cast<const Poppler::LinkBrowse*>(link.get())->url();
      if (entry.address.trimmed().isEmpty()) continue;
    } else {
      continue;
    }
    links.push_back(std::move(entry));
  }
  return links;
}

const PdfLink* PdfLinks::at(int index, QPointF point) {
  const std::vector<PdfLink>& links = onPage(index);
  for (auto it = links.rbegin(); it != links.rend(); ++it)
    if (it->area.contains(point)) return &*it;
  return nullptr;
}

}  // namespace orlimar
