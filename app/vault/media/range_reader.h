#pragma once

// A reader of byte ranges: the bytes [start, end) of one file or stored
// object. It may answer fewer bytes near the end of the data, or none, and
// throws when the data cannot be read; readers over it check every length.
//
//   RangeReader read = bytesRangeReader(bytes);
//   QByteArray head = read(0, 8);

#include <QByteArray>

#include <algorithm>
#include <functional>

namespace orlimar {

using RangeReader = std::function<QByteArray(qint64 start, qint64 end)>;

// Ranges of bytes held in memory (shared, not copied).
inline RangeReader bytesRangeReader(QByteArray bytes) {
  return [bytes = std::move(bytes)](qint64 start, qint64 end) {
    start = std::clamp<qint64>(start, 0, bytes.size());
    end = std::clamp<qint64>(end, start, bytes.size());
    return bytes.mid(qsizetype(start), qsizetype(end - start));
  };
}

}  // namespace orlimar
