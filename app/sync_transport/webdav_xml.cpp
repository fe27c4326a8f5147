/*
 * Turns a multistatus body that arrives in chunks into a list of entries. add() feeds the parser
 * and drain() takes every token that is ready. The open entry, the element flags and the text
 * buffer are members, so an element cut by a chunk border goes on in the next call. finish() comes
 * last and throws unless the root element has closed.
 */
#include "sync_transport/webdav_xml.h"

#include <QLocale>

#include <optional>
#include <stdexcept>

namespace orlimar::sync {

namespace {
// Compares the namespace and not the prefix, so D:href and an unprefixed href in the DAV:
// namespace both match.
bool isDav(const QXmlStreamReader& xml, QLatin1StringView name) {
  return xml.namespaceUri() == QLatin1StringView("DAV:") && xml.name() == name;
}
// Reads a fixed-width number, or gives -1 at the first character that is not a digit: "08" is 8, "
// 8" is -1. It does not check the length, so the range must lie inside the text.
int digits(QStringView text, qsizetype from, qsizetype count) {
  int value = 0;
  for (qsizetype i = from; i < from + count; ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// The date as servers send it ("Sun, 06 Nov 1994 08:49:37 GMT", English
// names, weekday matching the date); nothing for any other spelling. Every
// entry of a listing carries one, so this form is read without the general
// parser.
std::optional<QDateTime> canonicalHttpDate(QStringView text) {
  static constexpr const char16_t* kDays[] = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
  static constexpr const char16_t* kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  // The size is tested first because the later tests index up to position 22 and digits() relies
  // on it.
  if (text.size() != 29 || text.mid(3, 2) != u", " || text[7] != u' ' || text[11] != u' ' || text[16] != u' ' ||
      text[19] != u':' || text[22] != u':' || text.mid(25) != u" GMT")
    return std::nullopt;
  int month = 0;
  while (month < 12 && text.mid(8, 3) != QStringView(kMonths[month])) ++month;
  const int year = digits(text, 12, 4);
  const int day = digits(text, 5, 2);
  const int hour = digits(text, 17, 2);
  const int minute = digits(text, 20, 2);
  const int second = digits(text, 23, 2);
  // Catches -1 from digits(), a month name that matched nothing (12) and the year 0000.
  if (month == 12 || year < 1 || day < 1 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  const QDate date(year, month + 1, day);
  const QTime time(hour, minute, second);
  // The weekday is looked up only for a valid date, since dayOfWeek() is 0 for an invalid one and
  // would index -1. 6 Nov 1994 gives 7, so kDays[6], "Sun".
  if (!date.isValid() || !time.isValid() || text.left(3) != QStringView(kDays[date.dayOfWeek() - 1]))
    return std::nullopt;
  return QDateTime(date, time, Qt::UTC);
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); invalid when malformed.
QDateTime httpDate(const QString& text) {
  if (std::optional<QDateTime> canonical = canonicalHttpDate(text)) return *canonical;
  QString plain = text;
  if (plain.endsWith(QStringLiteral(" GMT"))) plain.chop(4);
  QDateTime parsed = QLocale::c().toDateTime(plain, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
  // Keeps the clock reading and only marks it as UTC: 08:49:37 stays 08:49:37.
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
  // When a chunk runs out in mid-document, the parser reports a premature end and the loop stops.
  // More data lets it resume at the same place.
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
        // One element's text may come as several tokens, so it is appended and read only at the
        // end tag.
        if (inHref_ || inLength_ || inModified_) text_ += xml_.text();
        break;
      case QXmlStreamReader::EndElement:
        --depth_;
        if (inHref_ && isDav(xml_, QLatin1StringView("href"))) {
          inHref_ = false;
          // The first non-empty href wins, so an href nested in a later property does not replace
          // the entry's own.
          if (current_->href.isEmpty()) current_->href = text_.trimmed();
        } else if (inLength_ && isDav(xml_, QLatin1StringView("getcontentlength"))) {
          inLength_ = false;
          bool ok = false;
          const qint64 value = text_.trimmed().toLongLong(&ok);
          // Empty, malformed or negative text leaves the length unset and does not fail the
          // listing.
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
  // A premature end is the normal state between chunks, and finish() judges completeness by done_.
  if (xml_.hasError() && xml_.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
    throw std::runtime_error("WebDAV listing is not well-formed XML");
  }
}

}  // namespace orlimar::sync
