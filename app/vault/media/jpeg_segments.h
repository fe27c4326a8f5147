#pragma once

// JPEG marker segments, at the level of bytes. Pure functions: bytes in,
// bytes or nothing out; every refusal is std::nullopt (or false), nothing is
// read outside the given bytes and no arithmetic is allowed to overflow.
//
// Re-encoding a JPEG while carrying the source's metadata over byte for byte:
//
//   auto source = readJpegSegments(original);                     // strict
//   if (!source || !jpegSegmentsSupported(jpegSegmentPayloads(original, source->records), hasGainMap))
//     refuse();
//   ... encode the pixels ...
//   std::optional<QByteArray> out = rewriteJpegSegments(original, encoded, source->records, source->end);
//
// The rewrite puts the source's APPn and COM segments (in source order) right
// after the start-of-image marker of the encoded image, drops the encoder's
// own, carries the source's Multi-Picture secondary images unchanged with the
// MP index fixed up, and checks the result with the lenient reader.
//
// Shared copies: stripJpegMetadata keeps the image and nothing that can
// describe where, when or with what it was taken; jpegPrimaryImage drops the
// Multi-Picture secondary images (each of which carries its own metadata).

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace orlimar {

// At most this many markers in a file, the end-of-image marker included.
inline constexpr int kJpegMaxMarkers = 4096;
// At most this many bytes of APPn and COM segments, marker and length bytes included.
inline constexpr qsizetype kJpegMaxMetadataBytes = 4 * 1024 * 1024;

// One APPn or COM segment of a file: the bytes [start, end), from the
// marker's FF byte to just past the segment. Its payload is [start + 4, end).
struct JpegSegment {
  std::uint8_t marker = 0;  // the code byte: E0..EF or FE
  qsizetype start = 0;
  qsizetype end = 0;
  bool operator==(const JpegSegment&) const = default;
};

struct JpegSegments {
  std::vector<JpegSegment> records;  // the APPn and COM segments, in file order
  qsizetype end = 0;                 // just past the end-of-image marker
};

struct JpegPayload {
  std::uint8_t marker = 0;
  QByteArray payload;
  bool operator==(const JpegPayload&) const = default;
};

// The strict reader: every marker segment up to the end-of-image marker,
// walking each scan. Refuses APPn or COM segments after the first scan or
// preceded by fill bytes, an end-of-image before any scan, more than
// kJpegMaxMarkers markers or kJpegMaxMetadataBytes of metadata segments.
std::optional<JpegSegments> readJpegSegments(const QByteArray& bytes);

// The (marker, payload) pairs of records read from bytes.
std::vector<JpegPayload> jpegSegmentPayloads(const QByteArray& bytes, const std::vector<JpegSegment>& records);

// True when every segment can be carried into a re-encoded file: APP0 JFIF,
// APP1 Exif or XMP, APP2 ICC profile (and, with a gain map, the MP index and
// the ISO 21496-1 gain map metadata), APP10 AROT, APP13 Photoshop. Anything
// else, COM and extended XMP included, is refused.
bool jpegSegmentsSupported(const std::vector<JpegPayload>& payloads, bool hasGainMap);

// The encoded image with the source's metadata segments and secondary
// images; none when the encoded bytes do not read, the source has trailing
// data without an MP index, the MP index or a secondary image is not exactly
// as expected, or the self-check fails.
std::optional<QByteArray> rewriteJpegSegments(const QByteArray& source, const QByteArray& encoded,
                                              const std::vector<JpegSegment>& sourceRecords, qsizetype sourceEnd);

// The lenient reader of the self-check: APPn and COM segments anywhere
// before the end-of-image marker, fill bytes allowed; bytes after the
// end-of-image marker only when trailingAllowed.
std::optional<std::vector<JpegPayload>> readJpegPayloads(const QByteArray& bytes, bool trailingAllowed);

// The payloads as they must compare between a source and its rewrite: the MP
// index left out (its offsets differ), each other one as its marker code
// followed by its payload.
std::vector<QByteArray> comparableSegments(const std::vector<JpegPayload>& payloads);

// A shared copy of a JPEG without its metadata: start-of-image, then (for an
// orientation 2 to 8) a minimal Exif segment holding only that orientation,
// then every segment through every scan to the end-of-image marker, keeping
// among the APPn segments only APP0 JFIF, APP2 ICC_PROFILE and APP14 Adobe;
// COM segments and everything after the end-of-image marker (trailing
// images included) are dropped. Runs of fill bytes become one FF. None when
// the bytes are not a JPEG that reads through to its end-of-image marker.
std::optional<QByteArray> stripJpegMetadata(const QByteArray& bytes, std::optional<int> orientation);

// The primary image alone: every segment through every scan to the
// end-of-image marker, without the MP index and, unless keepOtherMetadata,
// without any APPn or COM segment but JFIF, Exif, ICC profile and Adobe (so
// without XMP, extended XMP included, Photoshop/IPTC, comments and vendor
// segments); everything after the end-of-image marker is dropped. None when
// the bytes do not read through to it.
std::optional<QByteArray> jpegPrimaryImage(const QByteArray& bytes, bool keepOtherMetadata);

}  // namespace orlimar
