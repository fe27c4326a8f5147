/*
 * Walks a JPEG stream marker by marker and sorts its bytes into metadata ranges and image ranges,
 * or throws JpegSkip at the first thing the optimiser does not handle. The ranges follow each
 * other without gaps after the two-byte start marker, so those 2 bytes plus metadataBytes() plus
 * imageBytes() give the whole stream. The other methods only sum or copy these ranges out of the
 * shared bytes, so they need a layout that read() has returned.
 */
#include "optimization/jpeg_content.h"

#include <cstring>

namespace orlimar {
namespace {

const char* const kUnsupported = "unsupported";
const char* const kUnknown = "unknownResources";
const char* const kHdr = "hdr";
const char* const kLimits = "limits";
const char* const kPixelFormat = "pixelFormat";

// The literal spells out its closing NUL, which counts in size(), so the prefix test compares 29
// bytes.
const QByteArray kXmpNamespace = QByteArrayLiteral("http://ns.adobe.com/xap/1.0/\0");

// The length is tested first, so a payload shorter than the prefix is never read past its end.
bool startsWith(const uchar* payload, qsizetype length, const char* prefix, qsizetype prefixLength) {
  return length >= prefixLength && std::memcmp(payload, prefix, size_t(prefixLength)) == 0;
}

// Throws unless an APPn or COM payload is one the optimiser carries over.
void checkMetadata(uchar marker, const uchar* payload, qsizetype length) {
  switch (marker) {
    case 0xE0:
      if (!startsWith(payload, length, "JFIF\0", 5)) throw JpegSkip(kUnknown);
      return;
    case 0xE1: {
      if (startsWith(payload, length, "Exif\0\0", 6)) return;
      if (!startsWith(payload, length, kXmpNamespace.constData(), kXmpNamespace.size())) throw JpegSkip(kUnknown);
      // Lowercased once so that the hints match in whatever case the XMP writes them.
      const QByteArray text = QByteArray(reinterpret_cast<const char*>(payload), length).toLower();
      for (const char* hint : {"hdr", "gainmap", "gcontainer", "motionphoto", "microvideo"}) {
        if (text.contains(hint)) throw JpegSkip(kHdr);
      }
      return;
    }
    case 0xE2:
      // An APP2 segment that is not an ICC profile, such as a multi-picture index, is refused as
      // HDR rather than as unknown.
      if (!startsWith(payload, length, "ICC_PROFILE\0", 12)) throw JpegSkip(kHdr);
      return;
    case 0xED:
      if (!startsWith(payload, length, "Photoshop 3.0\0", 14)) throw JpegSkip(kUnknown);
      return;
    case 0xFE:
      return;
    default:
      throw JpegSkip(kUnknown);
  }
}

// Frame types other than C0 and C2. C4 lies in the same range but holds Huffman tables, so it is
// left out and accepted later; C8 and CC are left out too and end as unknown.
bool isOtherFrame(uchar marker) {
  return marker == 0xC1 || marker == 0xC3 || (marker >= 0xC5 && marker <= 0xC7) || (marker >= 0xC9 && marker <= 0xCB) ||
         (marker >= 0xCD && marker <= 0xCF);
}

}  // namespace

JpegLayout JpegLayout::read(const QByteArray& bytes) {
  JpegLayout layout;
  layout.bytes = bytes;
  const auto* b = reinterpret_cast<const uchar*>(bytes.constData());
  const qsizetype n = bytes.size();
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) throw JpegSkip(kUnsupported);

  qsizetype p = 2;
  qsizetype metadata = 0;
  bool frameSeen = false;
  bool scanSeen = false;
  for (int count = 0;; ++count) {
    // Bounds the work on a stream made of a great many tiny segments.
    if (count >= kJpegLayoutMaxSegments) throw JpegSkip(kUnknown);
    if (p >= n || b[p] != 0xFF) throw JpegSkip(kUnknown);
    // The range starts at the first FF, so fill bytes stay with their segment and are copied with
    // it.
    const qsizetype start = p;
    while (p < n && b[p] == 0xFF) ++p;
    if (p >= n) throw JpegSkip(kUnknown);
    const uchar marker = b[p++];

    if (marker == 0xD9) {
      // The end marker counts only after a frame and a scan, and it must be the last thing in the
      // stream.
      if (!scanSeen || layout.width == 0 || p != n) throw JpegSkip(kUnknown);
      layout.imageSegments.push_back({start, n});
      return layout;
    }
    // These markers carry no length field, so reading one here would take unrelated bytes for a
    // length.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) throw JpegSkip(kUnknown);
    if (p + 2 > n) throw JpegSkip(kUnknown);
    const qsizetype length = (qsizetype(b[p]) << 8) | b[p + 1];
    // The length counts its own two bytes: a stored 16 means 14 bytes of payload, and less than 2
    // is malformed.
    if (length < 2 || p + length > n) throw JpegSkip(kUnknown);
    const uchar* payload = b + p + 2;
    const qsizetype payloadLength = length - 2;
    const JpegRange segment{start, p + length};
    p += length;

    if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
      // Metadata after an image segment is refused, because the optimiser writes all metadata
      // first and would change the order.
      if (!layout.imageSegments.empty()) throw JpegSkip(kUnknown);
      checkMetadata(marker, payload, payloadLength);
      metadata += segment.size();
      if (metadata > kJpegLayoutMaxMetadata) throw JpegSkip(kLimits);
      layout.metadataSegments.push_back(segment);
      continue;
    }
    if (marker == 0xC0 || marker == 0xC2) {
      // Byte 0 is the sample precision and byte 5 the component count; a second frame header is
      // refused here as well.
      if (payloadLength < 6 || payload[0] != 8 || payload[5] != 3 || frameSeen) throw JpegSkip(kPixelFormat);
      const int height = (payload[1] << 8) | payload[2];
      const int width = (payload[3] << 8) | payload[4];
      if (height == 0 || width == 0 || payloadLength != 15) throw JpegSkip(kUnknown);
      int blocks = 0;
      for (int c = 0; c < 3; ++c) {
        const int sampling = payload[7 + 3 * c];
        const int h = sampling >> 4;
        const int v = sampling & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) throw JpegSkip(kPixelFormat);
        blocks += h * v;
      }
      // The blocks of one interleaved unit are limited to 10: 4:2:0 gives 4 + 1 + 1 = 6, while 3x3
      // luma gives 9 + 1 + 1 = 11 and is refused.
      if (blocks > 10) throw JpegSkip(kPixelFormat);
      layout.standard420 = payload[6] == 1 && payload[9] == 2 && payload[12] == 3 && payload[7] == 0x22 &&
                           payload[10] == 0x11 && payload[13] == 0x11;
      layout.width = width;
      layout.height = height;
      frameSeen = true;
      layout.imageSegments.push_back(segment);
      continue;
    }
    if (isOtherFrame(marker)) throw JpegSkip(kPixelFormat);
    if (marker != 0xC4 && marker != 0xDB && marker != 0xDD && marker != 0xDA) throw JpegSkip(kUnknown);
    layout.imageSegments.push_back(segment);
    if (marker != 0xDA) continue;

    // The entropy-coded data runs to the first FF that is neither a stuffed
    // zero nor a restart marker.
    scanSeen = true;
    const qsizetype dataStart = p;
    for (;;) {
      const void* found = std::memchr(b + p, 0xFF, size_t(n - p));
      if (!found) throw JpegSkip(kUnknown);
      p = static_cast<const uchar*>(found) - b;
      if (p + 1 >= n) throw JpegSkip(kUnknown);
      const uchar next = b[p + 1];
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        p += 2;
        continue;
      }
      break;
    }
    // p now stands on the FF of the next marker, where the outer loop resumes; a progressive
    // stream passes here once per scan.
    layout.imageSegments.push_back({dataStart, p});
  }
}

qsizetype JpegLayout::metadataBytes() const {
  qsizetype total = 0;
  for (const JpegRange& range : metadataSegments) total += range.size();
  return total;
}

qsizetype JpegLayout::imageBytes() const {
  qsizetype total = 0;
  for (const JpegRange& range : imageSegments) total += range.size();
  return total;
}

// The end marker is already the last image range, so only the start marker has to be added.
QByteArray JpegLayout::imageStream() const {
  QByteArray out;
  out.reserve(2 + imageBytes());
  out.append("\xFF\xD8", 2);
  for (const JpegRange& range : imageSegments) out.append(bytes.constData() + range.start, range.size());
  return out;
}

std::vector<QByteArray> JpegLayout::metadata() const {
  std::vector<QByteArray> out;
  out.reserve(metadataSegments.size());
  for (const JpegRange& range : metadataSegments) out.push_back(bytes.mid(range.start, range.size()));
  return out;
}

}  // namespace orlimar
