/*
 * Parses one box header at a time through the caller's range reader. The search by type runs on
 * forEachBox, which calls readBoxAt for each step.
 */
#include "vault/media/mp4_boxes.h"

#include <QtEndian>

namespace orlimar {

quint32 u32be(const char* bytes) { return qFromBigEndian<quint32>(bytes); }
quint16 u16be(const char* bytes) { return qFromBigEndian<quint16>(bytes); }
qint64 u64be(const char* bytes) { return qint64(qFromBigEndian<quint64>(bytes)); }

std::optional<Box> readBoxAt(const RangeReader& read, qint64 position, qint64 end) {
  if (position < 0 || end - position < 8) return std::nullopt;
  const QByteArray head = read(position, position + 8);
  if (head.size() < 8) return std::nullopt;
  const quint32 size32 = u32be(head.constData());
  Box box{u32be(head.constData() + 4), position + 8, 0};
  qint64 size = size32;
  if (size32 == 1) {
    if (end - position < 16) return std::nullopt;
    const QByteArray large = read(position + 8, position + 16);
    if (large.size() < 8) return std::nullopt;
    size = u64be(large.constData());
    box.start = position + 16;
  } else if (size32 == 0) {
    size = end - position;
  }
  // A box must at least cover its header, so a walk moves forward: a 32-bit size of 7 fails
  // against 8, a 64-bit size of 15 against 16. A 64-bit size with its top bit set is negative and
  // fails here too.
  if (size < box.start - position || size > end - position) return std::nullopt;
  box.end = position + size;
  return box;
}

std::optional<Box> findBox(const RangeReader& read, qint64 start, qint64 end, quint32 type) {
  std::optional<Box> found;
  forEachBox(read, start, end, [&](const Box& box) {
    if (box.type == type) found = box;
    return !found;
  });
  return found;
}

}  // namespace orlimar
