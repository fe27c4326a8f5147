#pragma once

// A streamed reader of WebDAV multistatus replies (PROPFIND). It is fed the
// body piece by piece and keeps only the entries. A document type
// declaration (and with it any entity definition, internal or external) is
// refused, so no entity is ever expanded or fetched.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QXmlStreamReader>

#include <optional>

namespace orlimar::sync {

struct DavEntry {
  QString href;  // as sent (percent-encoded)
  bool collection = false;
  std::optional<qint64> length;
  QDateTime modified;  // invalid when not given
};

class MultistatusReader {
 public:
  // Throws std::runtime_error for a DTD or malformed XML.
  void add(const QByteArray& chunk);
  // Throws when the document is incomplete.
  void finish();
  const QList<DavEntry>& entries() const { return entries_; }

 private:
  void drain();

  QXmlStreamReader xml_;
  QList<DavEntry> entries_;
  std::optional<DavEntry> current_;
  QString text_;
  bool inHref_ = false;
  bool inLength_ = false;
  bool inModified_ = false;
  int depth_ = 0;
  bool done_ = false;
};

}  // namespace orlimar::sync
