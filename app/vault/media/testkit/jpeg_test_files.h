#pragma once

// JPEG files for the tests of segment rewriting and metadata removal:
// Multi-Picture files built by hand (exiftool reads that format but does not
// write it), a small JPEG built segment by segment, and what exiftool and
// ffprobe still find about place, time and device in a file.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <vector>

namespace orlimar::testing {

inline QByteArray be16(quint16 v) {
  QByteArray out(2, '\0');
  qToBigEndian(v, out.data());
  return out;
}

// A whole marker segment: FF, the code, the length, the payload.
inline QByteArray jpegSegment(quint8 code, const QByteArray& payload) {
  return QByteArray(1, char(0xFF)) + char(code) + be16(quint16(payload.size() + 2)) + payload;
}

// An MP index (APP2 "MPF") of one entry per (size, offset) pair, the first
// entry being the primary image, in the given byte order.
struct MpEntry {
  quint32 size = 0;
  quint32 offset = 0;
  quint32 attributes = 0;
};
inline QByteArray mpfSegment(const std::vector<MpEntry>& entries, bool little) {
  const auto u16 = [little](quint16 v) {
    QByteArray out(2, '\0');
    little ? qToLittleEndian(v, out.data()) : qToBigEndian(v, out.data());
    return out;
  };
  const auto u32 = [little](quint32 v) {
    QByteArray out(4, '\0');
    little ? qToLittleEndian(v, out.data()) : qToBigEndian(v, out.data());
    return out;
  };
  const quint32 n = quint32(entries.size());
  QByteArray body = QByteArray("MPF", 4) + (little ? "II" : "MM") + u16(42) + u32(8) + u16(3);
  body += u16(0xB000) + u16(7) + u32(4) + QByteArray("0100");
  body += u16(0xB001) + u16(4) + u32(1) + u32(n);
  body += u16(0xB002) + u16(7) + u32(16 * n) + u32(50);
  body += u32(0);
  for (const MpEntry& e : entries) body += u32(e.attributes) + u32(e.size) + u32(e.offset) + u16(0) + u16(0);
  return jpegSegment(0xE2, body);
}

// The primary JPEG with an MP index right after its start-of-image marker,
// followed by the secondary JPEGs, each one's offset counted from the MP
// header as the format has it.
inline QByteArray multiPictureFile(const QByteArray& primary, const std::vector<QByteArray>& secondaries,
                                   bool little = false) {
  const qsizetype segmentSize = 58 + 16 * qsizetype(secondaries.size() + 1);
  const qsizetype header = 2 + 8;
  const quint32 primarySize = quint32(primary.size() + segmentSize);
  std::vector<MpEntry> entries{{primarySize, 0, 0x20030000}};
  quint32 at = primarySize;
  for (const QByteArray& s : secondaries) {
    entries.push_back({quint32(s.size()), quint32(at - header), 0});
    at += quint32(s.size());
  }
  QByteArray out = primary.left(2) + mpfSegment(entries, little) + primary.mid(2);
  for (const QByteArray& s : secondaries) out += s;
  return out;
}

// Everything exiftool (embedded documents included) or ffprobe still finds
// about where, when or with what a file was made, as "group:tag" names.
inline QStringList exiftoolFindings(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("exiftool"), {"-j", "-a", "-G3:1", "-ee", "-n", path});
  if (!p.waitForFinished(60000)) return {QStringLiteral("exiftool did not finish")};
  const QJsonArray all = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
  if (all.isEmpty()) return {QStringLiteral("exiftool read nothing")};
  static const QRegularExpression telling(
      QStringLiteral("GPS|DateTime|CreateDate|ModifyDate|DateCreated|TimeCreated|OffsetTime|SubSecTime|^Make$|^Model$|"
                     "Serial|^Lens|Location|Software"));
  QStringList found;
  const QJsonObject tags = all[0].toObject();
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    const QString key = it.key();
    const QString group = key.section(u':', 0, -2);
    const QString tag = key.section(u':', -1);
    // (An ICC profile's own date and device name the profile, not the photo.)
    if (group == u"System" || group == u"ExifTool" || group.startsWith(u"ICC") || key == u"SourceFile") continue;
    // (A zero date, as a copy without dates has in its movie header, tells nothing.)
    if (it.value().toString().startsWith(u"0000:00:00")) continue;
    if (group.startsWith(u"Doc") || group.contains(u"XMP") || telling.match(tag).hasMatch()) found << key;
  }
  return found;
}

inline QStringList ffprobeFindings(const QString& path) {
  QProcess p;
  p.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_format", "-show_streams", "-of", "json", path});
  if (!p.waitForFinished(60000)) return {QStringLiteral("ffprobe did not finish")};
  const QJsonObject all = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
  if (all.isEmpty()) return {QStringLiteral("ffprobe read nothing")};
  static const QRegularExpression telling(
      QStringLiteral("location|creation_time|date|make|model|camera|software|encoder|xyz|timecode"),
      QRegularExpression::CaseInsensitiveOption);
  QStringList found;
  const auto check = [&](const QString& where, const QJsonObject& tags) {
    for (auto it = tags.begin(); it != tags.end(); ++it)
      if (telling.match(it.key()).hasMatch()) found << where + u':' + it.key();
  };
  check(QStringLiteral("format"), all[u"format"].toObject()[u"tags"].toObject());
  for (const QJsonValue& s : all[u"streams"].toArray()) {
    const QJsonObject stream = s.toObject();
    const QString type = stream[u"codec_type"].toString();
    if (type != u"video" && type != u"audio") found << QStringLiteral("stream:") + type;
    check(QStringLiteral("stream"), stream[u"tags"].toObject());
  }
  return found;
}

}  // namespace orlimar::testing
