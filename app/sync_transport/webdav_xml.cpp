#include "sync_transport/webdav_xml.h"

#include <QLocale>

#include <stdexcept>

namespace orlimar::sync {

namespace {
bool isDav(const QXmlStreamReader& xml, QLatin1StringView name) {
  return xml.namespaceUri() == QLatin1StringView("DAV:") && xml.name() == name;
}
// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); invalid when malformed.
QDateTime httpDate(const QString& text) {
  QString plain = text;
  if (plain.endsWith(QStringLiteral(" GMT"))) plain.chop(4);
  QDateTime parsed = QLocale::c().toDateTime(plain, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
  parsed.setTimeSpec(Qt::UTC);
  return parsed;
}

}  // namespace

void MultistatusReader::add(const QByteArray& chunk) {
  xml_.addData(chunk);
  drain();
}

void MultistatusReader::finish() {
  drain();
  if (!done_) throw std::runtime_error("WebDAV listing incomplete");
}

void MultistatusReader::drain() {
  while (!xml_.atEnd()) {
    const auto token = xml_.readNext();
    switch (token) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        throw std::runtime_error("WebDAV listing with a document type refused");
      case QXmlStreamReader::StartElement:
        ++depth_;
        if (isDav(xml_, QLatin1StringView("response"))) {
          current_ = DavEntry{};
        } else if (current_ && isDav(xml_, QLatin1StringView("href"))) {
          inHref_ = true;
          text_.clear();
        } else if (current_ && isDav(xml_, QLatin1StringView("getcontentlength"))) {
          inLength_ = true;
          text_.clear();
        } else if (current_ && isDav(xml_, QLatin1StringView("getlastmodified"))) {
          inModified_ = true;
          text_.clear();
        } else if (current_ && isDav(xml_, QLatin1StringView("collection"))) {
          current_->collection = true;
        }
        break;
      case QXmlStreamReader::Characters:
        if (inHref_ || inLength_ || inModified_) text_ += xml_.text();
        break;
      case QXmlStreamReader::EndElement:
        --depth_;
        if (inHref_ && isDav(xml_, QLatin1StringView("href"))) {
          inHref_ = false;
          if (current_->href.isEmpty()) current_->href = text_.trimmed();
        } else if (inLength_ && isDav(xml_, QLatin1StringView("getcontentlength"))) {
          inLength_ = false;
          bool ok = false;
          const qint64 value = text_.trimmed().toLongLong(&ok);
          if (ok && value >= 0) current_->length = value;
        } else if (inModified_ && isDav(xml_, QLatin1StringView("getlastmodified"))) {
          inModified_ = false;
          current_->modified = httpDate(text_.trimmed());
        } else if (current_ && isDav(xml_, QLatin1StringView("response"))) {
          entries_.append(*current_);
          current_.reset();
        }
        if (depth_ == 0) done_ = true;
        break;
      default:
        break;
    }
  }
  if (xml_.hasError() && xml_.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
    throw std::runtime_error("WebDAV listing is not well-formed XML");
  }
}

}  // namespace orlimar::sync
