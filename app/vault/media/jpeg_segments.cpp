/*
 * Works on a JPEG's marker segments without decoding any pixels: it lists metadata, carries a
 * source's metadata over to a re-encoded image, strips metadata, or cuts out the primary image.
 * walkJpeg does the parsing and checks each length against the data; the readers and rebuild then
 * filter its markers under their own rules. rewriteJpegSegments takes the longest path: it puts
 * the source's segments in front of the encoded image data, adjusts the MP index if there is one,
 * then parses the result again and compares payloads before returning it. No state is kept between
 * calls, and when the walk fails the functions built on it return nothing rather than a partial
 * result.
 */
#include "vault/media/jpeg_segments.h"

#include <cstring>
#include <limits>
#include <set>

namespace orlimar {

namespace {

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kCom = 0xFE;

// APP0 to APP15 and the comment marker. Other segments (tables, frame headers, scans) count as
// image data, which rebuild copies without asking its filter.
bool isMetadataMarker(std::uint8_t c) { return (c >= 0xE0 && c <= 0xEF) || c == kCom; }

// The cast matters where char is signed: a raw FF would read as -1 and match none of the marker
// constants.
std::uint8_t byteAt(const QByteArray& b, qsizetype i) { return static_cast<std::uint8_t>(b[i]); }

// One marker the walk met before the end-of-image marker.
struct Marker {
  std::uint8_t code = 0;
  qsizetype start = 0;       // the first FF byte (fill bytes included)
  qsizetype codeAt = 0;      // the code byte
  qsizetype segmentEnd = 0;  // just past the segment's payload
  qsizetype next = 0;        // where the walk went on: past the scan data for SOS
  bool filled = false;       // fill bytes came before the code byte
  bool afterScan = false;    // a scan was read before this marker
};

struct Walk {
  std::vector<Marker> markers;
  // eoi + 1 is the length of the image. The walk never looks past it, so data with trailing bytes
  // still parses, and callers that mind must compare eoi with the size themselves.
  qsizetype eoi = 0;  // index of the end-of-image marker's code byte
};

// Where a scan's entropy-coded data ends: the next FF that is neither a
// stuffed byte (FF 00) nor a restart marker (FF D0..D7). The data's length
// when there is none (so the walk runs off the end); none when FF is the
// last byte.
std::optional<qsizetype> scanDataEnd(const QByteArray& b, qsizetype q) {
  const qsizetype n = b.size();
  while (q < n) {
    const void* hit = std::memchr(b.constData() + q, 0xFF, size_t(n - q));
    if (!hit) return n;
    const qsizetype at = static_cast<const char*>(hit) - b.constData();
    if (at + 1 >= n) return std::nullopt;
    const std::uint8_t next = byteAt(b, at + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      q = at + 2;
      continue;
    }
    // An FF followed by another FF also ends the data here; walkJpeg then reads the run as fill
    // bytes before the next marker.
    return at;
  }
  return n;
}

// Every marker segment from the start-of-image marker to the end-of-image
// marker, each length checked against the data. Mode-specific rules (fill
// bytes, metadata after a scan, size totals) are left to the callers.
std::optional<Walk> walkJpeg(const QByteArray& b) {
  const qsizetype n = b.size();
  if (n < 4 || byteAt(b, 0) != 0xFF || byteAt(b, 1) != kSoi) return std::nullopt;
  Walk walk;
  qsizetype p = 2;
  int count = 0;
  bool scanned = false;
  while (p < n) {
    // The end-of-image marker counts too, so at most kJpegMaxMarkers - 1 segments are accepted.
    if (++count > kJpegMaxMarkers) return std::nullopt;
    // Segments must abut: any stray byte between one segment's end and the next FF fails the whole
    // walk.
    if (byteAt(b, p) != 0xFF) return std::nullopt;
    qsizetype m = p + 1;
    bool filled = false;
    while (m < n && byteAt(b, m) == 0xFF) {
      ++m;
      filled = true;
    }
    if (m >= n) return std::nullopt;
    const std::uint8_t c = byteAt(b, m);
    if (c == 0x00 || c == kSoi) return std::nullopt;
    if (c == kEoi) {
      // An image that ends before any scan holds no picture data and is refused.
      if (!scanned) return std::nullopt;
      walk.eoi = m;
      return walk;
    }
    if (m + 3 > n) return std::nullopt;
    const qsizetype length = (qsizetype(byteAt(b, m + 1)) << 8) | byteAt(b, m + 2);
    // The length includes its own two bytes, so 2 means an empty payload. With 00 10 the length is
    // 16: 14 payload bytes, and the segment ends at m + 1 + 16.
    if (length < 2 || length > n - (m + 1)) return std::nullopt;
    Marker marker;
    marker.code = c;
    marker.start = p;
    marker.codeAt = m;
    marker.segmentEnd = m + 1 + length;
    marker.filled = filled;
    marker.afterScan = scanned;
    marker.next = marker.segmentEnd;
    if (c == kSos) {
      scanned = true;
      // The length in a scan header covers only the header; the entropy-coded data after it has
      // none and must be searched for its end. A progressive file comes through here once per
      // scan.
      const std::optional<qsizetype> end = scanDataEnd(b, marker.segmentEnd);
      if (!end) return std::nullopt;
      marker.next = *end;
    }
    walk.markers.push_back(marker);
    p = marker.next;
  }
  // The data ran out before an end-of-image marker, as in a file cut short.
  return std::nullopt;
}

bool startsWith(const QByteArray& payload, const char* prefix, qsizetype length) {
  // memcmp rather than a string compare, so that the zero bytes inside the identifiers are
  // compared too.
  return payload.size() >= length && std::memcmp(payload.constData(), prefix, size_t(length)) == 0;
}

// Prefixes with their zero bytes: the identifier lengths count them.
bool isJfif(const QByteArray& p) { return startsWith(p, "JFIF\0", 5); }
bool isExif(const QByteArray& p) { return startsWith(p, "Exif\0\0", 6); }
bool isXmp(const QByteArray& p) { return startsWith(p, "http://ns.adobe.com/xap/1.0/\0", 29); }
bool isAnyXmp(const QByteArray& p) { return startsWith(p, "http://ns.adobe.com/", 20); }
bool isIcc(const QByteArray& p) { return startsWith(p, "ICC_PROFILE\0", 12); }
bool isMpf(const QByteArray& p) { return startsWith(p, "MPF\0", 4); }
bool isGainMapMetadata(const QByteArray& p) { return startsWith(p, "urn:iso:std:iso:ts:21496:-1\0", 28); }
bool isArot(const QByteArray& p) { return startsWith(p, "AROT\0\0", 6); }
bool isPhotoshop(const QByteArray& p) { return startsWith(p, "Photoshop 3.0\0", 14); }
bool isAdobe(const QByteArray& p) { return startsWith(p, "Adobe", 5); }

QByteArray payloadOf(const QByteArray& b, const Marker& m) {
  // Skips the code byte and the two length bytes. Counting from codeAt rather than start keeps
  // this right when fill bytes come first.
  return b.mid(m.codeAt + 3, m.segmentEnd - (m.codeAt + 3));
}

// An unsigned value of the MP index inside [low, high); none outside.
std::optional<std::uint64_t> readMpfValue(qsizetype position, int size, qsizetype low, qsizetype high,
                                          const QByteArray& bytes, bool littleEndian) {
  if (position < low || position > high || size > high - position) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    // The most significant byte is taken first in either order. Little-endian 2A 00 reads the 00,
    // then the 2A, and gives 42.
    const std::uint64_t byte = byteAt(bytes, position + (littleEndian ? size - 1 - i : i));
    value = (value << 8) | byte;
  }
  return value;
}

void writeMpfValue(qsizetype sourcePosition, std::uint32_t value, qsizetype sourceHeader, qsizetype resultHeader,
                   QByteArray& result, bool littleEndian) {
  // The MPF segment is copied whole, so a field keeps its distance from the header: with the
  // header at 100 in the source and 60 in the result, position 154 becomes 114. The result must
  // already hold the segment, and the caller must have bounds-checked the position by reading it.
  const qsizetype at = sourcePosition - sourceHeader + resultHeader;
  for (int i = 0; i < 4; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    result[at + i] = char((value >> shift) & 0xFF);
  }
}

// Checks the MP index of the source's MPF segment and rewrites its primary
// size and secondary offsets in the result; false when any rule fails.
bool rewriteMpIndex(const QByteArray& source, qsizetype header, qsizetype segmentEnd, qsizetype resultHeader,
                    qsizetype sourceEnd, QByteArray& result) {
  if (segmentEnd - header < 8) return false;
  bool little;
  if (source[header] == 'I' && source[header + 1] == 'I')
    little = true;
  else if (source[header] == 'M' && source[header + 1] == 'M')
    little = false;
  else
    return false;
  const auto read = [&](qsizetype at, int size) { return readMpfValue(at, size, header, segmentEnd, source, little); };
  // An empty read compares unequal to any number, so a segment too short for these fields fails
  // here as well.
  if (read(header + 2, 2) != 42u || read(header + 4, 4) != 8u || read(header + 8, 2) != 3u) return false;

  std::set<std::uint64_t> seen;
  std::optional<std::uint64_t> images;
  std::optional<std::uint64_t> entriesBytes;
  // The layout is fixed: 8 header bytes, a 2-byte count and three 12-byte entries reach offset 46,
  // and the 4-byte link to a next directory ends at 50, where the image entries must start.
  for (int i = 0; i < 3; ++i) {
    const qsizetype entry = header + 10 + 12 * i;
    const auto tag = read(entry, 2), type = read(entry + 2, 2), count = read(entry + 4, 4), value = read(entry + 8, 4);
    if (!tag || !type || !count || !value) return false;
    // With three entries, three accepted tags and no repeats, each tag has to occur exactly once.
    if (!seen.insert(*tag).second) return false;
    if (*tag == 0xB000) {
      if (*type != 7 || *count != 4 || std::memcmp(source.constData() + entry + 8, "0100", 4) != 0) return false;
    } else if (*tag == 0xB001) {
      if (*type != 4 || *count != 1 || *value < 2 || *value > 8) return false;
      images = *value;
    } else if (*tag == 0xB002) {
      if (*type != 7 || *count < 32 || *count > 128 || *count % 16 != 0 || *value != 50) return false;
      // The image entries must fill the segment to its end, so no bytes of it go unchecked.
      if (header + 50 + qsizetype(*count) != segmentEnd) return false;
      entriesBytes = *count;
    } else {
      return false;
    }
  }
  if (read(header + 46, 4) != 0u) return false;
  if (!images || !entriesBytes || *entriesBytes != *images * 16) return false;

  // This is the new primary's length only while nothing has been appended after its end-of-image
  // marker, so the caller must add the secondary images after this call.
  const qsizetype primary = result.size();  // P: the new primary image's length
  qsizetype expected = sourceEnd;
  for (qsizetype k = 0; k < qsizetype(*images); ++k) {
    const qsizetype entry = header + 50 + 16 * k;
    const auto attributes = read(entry, 4), size = read(entry + 4, 4), offset = read(entry + 8, 4);
    const auto first = read(entry + 12, 2), second = read(entry + 14, 2);
    if (!attributes || !size || !offset || !first || !second) return false;
    if ((*attributes & 0x07000000u) != 0 || *first != 0 || *second != 0) return false;
    if (k == 0) {
      if (*offset != 0 || *size != std::uint64_t(sourceEnd)) return false;
      if (std::uint64_t(primary) > std::numeric_limits<std::uint32_t>::max()) return false;
      writeMpfValue(entry + 4, std::uint32_t(primary), header, resultHeader, result, little);
      continue;
    }
    const qsizetype start = header + qsizetype(*offset);
    // Secondary images must lie back to back, the first starting at sourceEnd. That lets the
    // caller move them as one block, all shifted by the same amount.
    if (start != expected || *size == 0 || qsizetype(*size) > source.size() - start) return false;
    const QByteArray image = source.mid(start, qsizetype(*size));
    const std::optional<JpegSegments> readImage = readJpegSegments(image);
    // Each secondary image must itself parse as a JPEG and end exactly where its entry says.
    if (!readImage || readImage->end != image.size()) return false;
    // Offsets count from the MP header, so this is the image's new position less the header's.
    // With sourceEnd and start at 1000, a new primary of 800 bytes and its header at 30, the
    // offset is 770, and 30 + 770 is byte 800 of the result.
    const qsizetype moved = start + primary - sourceEnd - resultHeader;
    if (moved < 0 || std::uint64_t(moved) > std::numeric_limits<std::uint32_t>::max()) return false;
    writeMpfValue(entry + 8, std::uint32_t(moved), header, resultHeader, result, little);
    expected = start + qsizetype(*size);
  }
  // Bytes after the last listed image are refused, since no entry accounts for them.
  return expected == source.size();
}

// The walk's segments rebuilt: start-of-image, `head`, then every segment
// (with its scan data) that `keep` accepts, one FF before each marker, and
// the end-of-image marker; nothing after it.
template<typename Keep>
std::optional<QByteArray> rebuild(const QByteArray& bytes, const QByteArray& head, Keep keep) {
  const std::optional<Walk> walk = walkJpeg(bytes);
  if (!walk) return std::nullopt;
  QByteArray out;
  out.reserve(walk->eoi + 1 + head.size());
  out.append("\xFF\xD8", 2);
  out.append(head);
  for (const Marker& m : walk->markers) {
    // Metadata is the only kind offered to the filter, so no filter can drop a table, a frame
    // header or a scan.
    if (isMetadataMarker(m.code) && !keep(m.code, payloadOf(bytes, m))) continue;
    out.append(char(0xFF));
    // Copying from the code byte up to next leaves out fill bytes and takes in a scan's data along
    // with its header.
    out.append(bytes.constData() + m.codeAt, m.next - m.codeAt);
  }
  out.append("\xFF\xD9", 2);
  return out;
}

// A big-endian TIFF with one IFD entry, the orientation (tag 0x0112, SHORT).
QByteArray orientationExifApp1(int orientation) {
  // The explicit size is needed because the literal holds zero bytes. The split after \x22 is
  // needed too: the E of Exif is a hex digit and would be read as part of the escape.
  QByteArray segment(
      "\xFF\xE1\x00\x22"
      "Exif\x00\x00"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00"
      "\x00\x00\x00\x00\x00\x00",
      36);
  // The value field begins at byte 28 and the SHORT is big-endian, so its low byte is byte 29.
  segment[29] = char(orientation & 0xFF);
  return segment;
}

}  // namespace

std::optional<JpegSegments> readJpegSegments(const QByteArray& bytes) {
  const std::optional<Walk> walk = walkJpeg(bytes);
  if (!walk) return std::nullopt;
  JpegSegments out;
  qsizetype total = 0;
  for (const Marker& m : walk->markers) {
    if (!isMetadataMarker(m.code)) continue;
    // Records are later read as four bytes of marker and length followed by the payload, counted
    // from start. Fill bytes would shift that, so such files are refused here although the walk
    // accepts them.
    if (m.afterScan || m.filled) return std::nullopt;
    total += m.segmentEnd - m.start;
    if (total > kJpegMaxMetadataBytes) return std::nullopt;
    out.records.push_back({m.code, m.start, m.segmentEnd});
  }
  out.end = walk->eoi + 1;
  return out;
}

std::vector<JpegPayload> jpegSegmentPayloads(const QByteArray& bytes, const std::vector<JpegSegment>& records) {
  std::vector<JpegPayload> out;
  out.reserve(records.size());
  for (const JpegSegment& r : records) {
    if (r.start < 0 || r.end > bytes.size() || r.end < r.start + 4) {
      // A record that does not fit the data yields an empty payload rather than being skipped, so
      // the output stays in step with the records.
      out.push_back({r.marker, {}});
      continue;
    }
    out.push_back({r.marker, bytes.mid(r.start + 4, r.end - r.start - 4)});
  }
  return out;
}

bool jpegSegmentsSupported(const std::vector<JpegPayload>& payloads, bool hasGainMap) {
  for (const JpegPayload& s : payloads) {
    const QByteArray& p = s.payload;
    bool ok = false;
    switch (s.marker) {
      case 0xE0:
        ok = isJfif(p);
        break;
      case 0xE1:
        ok = isExif(p) || isXmp(p);
        break;
      case 0xE2:
        // The multi-picture index and the gain map metadata pass only when the caller says the
        // image has a gain map.
        ok = isIcc(p) || (hasGainMap && (isMpf(p) || isGainMapMetadata(p)));
        break;
      case 0xEA:
        ok = isArot(p);
        break;
      case 0xED:
        ok = isPhotoshop(p);
        break;
      default:
        // Comments and the remaining APP markers end up here, and a single one makes the whole
        // list unsupported. An empty list is supported.
        ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<QByteArray> rewriteJpegSegments(const QByteArray& source, const QByteArray& encoded,
                                              const std::vector<JpegSegment>& sourceRecords, qsizetype sourceEnd) {
  const std::optional<JpegSegments> encodedSegments = readJpegSegments(encoded);
  if (!encodedSegments) return std::nullopt;
  if (sourceEnd < 4 || sourceEnd > source.size()) return std::nullopt;

  QByteArray result("\xFF\xD8", 2);
  std::optional<qsizetype> mpfSourceHeader, mpfResultHeader, mpfSegmentEnd;
  for (const JpegSegment& r : sourceRecords) {
    if (r.start < 0 || r.end > source.size() || r.end < r.start + 4) return std::nullopt;
    const QByteArray segment = source.mid(r.start, r.end - r.start);
    if (r.marker == 0xE2 && isMpf(segment.mid(4))) {
      // One index can be rewritten, so a second MPF segment is refused.
      if (mpfSourceHeader) return std::nullopt;
      mpfSourceHeader = r.start + 8;
      // Taken before the append below, while result.size() is still where this segment will begin.
      // The 8 skips marker, length and the four-byte MPF identifier.
      mpfResultHeader = result.size() + 8;
      mpfSegmentEnd = r.end;
    }
    result.append(segment);
  }

  // The encoded image without its own metadata segments, through its EOI.
  qsizetype from = 2;
  for (const JpegSegment& e : encodedSegments->records) {
    // Copies the stretch between one metadata segment and the next. With records at 2 to 20 and 20
    // to 38, both copies are empty and the image data starts at 38.
    result.append(encoded.constData() + from, e.start - from);
    from = e.end;
  }
  result.append(encoded.constData() + from, encodedSegments->end - from);

  if (!mpfSourceHeader) {
    // Without an MP index nothing describes bytes after the primary image, so the source is
    // refused rather than losing them silently.
    if (sourceEnd != source.size()) return std::nullopt;
  } else {
    if (!rewriteMpIndex(source, *mpfSourceHeader, *mpfSegmentEnd, *mpfResultHeader, sourceEnd, result))
      return std::nullopt;
    result.append(source.constData() + sourceEnd, source.size() - sourceEnd);
  }

  const std::optional<std::vector<JpegPayload>> check = readJpegPayloads(result, mpfSourceHeader.has_value());
  if (!check) return std::nullopt;
  // Catches a lost, altered or reordered segment, and also one left over from the encoder. MPF
  // segments are not compared, because their offsets change on purpose.
  if (comparableSegments(jpegSegmentPayloads(source, sourceRecords)) != comparableSegments(*check)) return std::nullopt;
  return result;
}

std::optional<std::vector<JpegPayload>> readJpegPayloads(const QByteArray& bytes, bool trailingAllowed) {
  const std::optional<Walk> walk = walkJpeg(bytes);
  if (!walk) return std::nullopt;
  if (!trailingAllowed && walk->eoi != bytes.size() - 1) return std::nullopt;
  std::vector<JpegPayload> out;
  qsizetype total = 0;
  for (const Marker& m : walk->markers) {
    if (!isMetadataMarker(m.code)) continue;
    // Counts one FF for each segment whatever the number of fill bytes, which this reader accepts,
    // as it does metadata after a scan.
    total += m.segmentEnd - m.codeAt + 1;
    if (total > kJpegMaxMetadataBytes) return std::nullopt;
    out.push_back({m.code, payloadOf(bytes, m)});
  }
  return out;
}

std::vector<QByteArray> comparableSegments(const std::vector<JpegPayload>& payloads) {
  std::vector<QByteArray> out;
  for (const JpegPayload& s : payloads) {
    if (s.marker == 0xE2 && isMpf(s.payload)) continue;
    // The marker byte goes in front so that equal payloads under different markers do not compare
    // equal.
    out.push_back(QByteArray(1, char(s.marker)) + s.payload);
  }
  return out;
}

std::optional<QByteArray> stripJpegMetadata(const QByteArray& bytes, std::optional<int> orientation) {
  // Orientation 1, no value and values outside 2 to 8 add no segment; readers then show the image
  // as stored.
  const QByteArray head =
      orientation && *orientation >= 2 && *orientation <= 8 ? orientationExifApp1(*orientation) : QByteArray();
  return rebuild(bytes, head, [](std::uint8_t code, const QByteArray& payload) {
    // What stays affects how the pixels are shown: the colour profile, and the Adobe segment from
    // which decoders learn the colour transform. The source's own Exif goes, so a turned photo
    // needs its orientation passed in.
    return (code == 0xE0 && isJfif(payload)) || (code == 0xE2 && isIcc(payload)) || (code == 0xEE && isAdobe(payload));
  });
}

std::optional<QByteArray> jpegPrimaryImage(const QByteArray& bytes, bool keepOtherMetadata) {
  return rebuild(bytes, QByteArray(), [keepOtherMetadata](std::uint8_t code, const QByteArray& payload) {
    // Dropped even when other metadata is kept: rebuild cuts everything after the primary image,
    // so the index would point at images that are gone.
    if (code == 0xE2 && isMpf(payload)) return false;
    if (keepOtherMetadata) return true;
    return (code == 0xE0 && isJfif(payload)) || (code == 0xE1 && isExif(payload)) || (code == 0xE2 && isIcc(payload)) ||
           (code == 0xEE && isAdobe(payload)) || !isMetadataMarker(code);
  });
}

}  // namespace orlimar
