/*
 * Streams a byte range of an encrypted item to the sink as decrypted pieces, counting what was
 * handed over.
 */
#include "proxy/pvf_media_source.h"

#include <algorithm>

#include "storage/errors.h"

namespace nla {

void PvfMediaSource::read(std::uint64_t begin, std::uint64_t endExclusive,
                          const std::function<bool(const std::uint8_t* data, std::size_t length)>& sink) {
  const std::uint64_t end = std::min(endExclusive, reader_.plainSize());
  if (begin >= end) return;
  bool wanted = true;
  std::uint64_t handed = 0;
  reader_.streamRange(begin, end, kReadAheadChunks, [&](std::span<const std::uint8_t> piece) {
    handed += piece.size();
    wanted = sink(piece.data(), piece.size());
    return wanted;
  });
  // A sink that declined further bytes explains a short count; if it still wanted more, the file
  // ended early.
  if (wanted && handed != end - begin) throw DamagedError("item content is shorter than recorded");
}

}  // namespace nla
