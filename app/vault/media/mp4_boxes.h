#pragma once

// Boxes of the ISO base media file format (MP4, M4V, HEIF) and QuickTime
// movies, walked through a range reader: only box headers are read, large
// boxes (the media data) are skipped by their size.
//
//   if (auto moov = findBox(read, 0, length, fourcc("moov")))
//     auto mvhd = findBox(read, moov->start, moov->end, fourcc("mvhd"));
//
// Structural faults (short reads, sizes below their header, boxes running
// past their range) end a walk quietly; failures of the reader propagate.
// A walk visits at most kMaxBoxesPerRange boxes of one range.

#include <QByteArray>

#include <cstdint>
#include <optional>

#include "vault/media/range_reader.h"

namespace orlimar {

// The four type bytes as one number ("\xA9xyz" is 0xA978797A).
constexpr quint32 fourcc(const char (&s)[5]) {
  return quint32(quint8(s[0])) << 24 | quint32(quint8(s[1])) << 16 | quint32(quint8(s[2])) << 8 | quint8(s[3]);
}

// Big-endian numbers from the start of bytes (which must hold enough).
quint32 u32be(const char* bytes);
quint16 u16be(const char* bytes);
// The 64-bit value as a signed number.
qint64 u64be(const char* bytes);

struct Box {
  quint32 type = 0;
  qint64 start = 0;  // the payload, after the 8- or 16-byte header
  qint64 end = 0;    // the box end
  bool operator==(const Box&) const = default;
};

inline constexpr int kMaxBoxesPerRange = 4096;

// The box whose header starts at position within [position, end): a size of
// 0 runs to end, 1 takes the 64-bit size that follows. None for a fault.
std::optional<Box> readBoxAt(const RangeReader& read, qint64 position, qint64 end);

// The first box of type directly inside [start, end); children are not
// searched.
std::optional<Box> findBox(const RangeReader& read, qint64 start, qint64 end, quint32 type);

// Calls visit for each box directly inside [start, end), in order, until it
// answers false or the walk ends.
template<typename Visit>
void forEachBox(const RangeReader& read, qint64 start, qint64 end, Visit visit) {
  qint64 position = start;
  for (int n = 0; n < kMaxBoxesPerRange && end - position >= 8; ++n) {
    const std::optional<Box> box = readBoxAt(read, position, end);
    if (!box || !visit(*box)) return;
    position = box->end;
  }
}

}  // namespace orlimar
