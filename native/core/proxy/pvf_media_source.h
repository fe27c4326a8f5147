// A media proxy source over an item's encrypted file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "proxy/media_proxy.h"
#include "storage/pvf.h"

namespace nla {

// Each request decrypts the 64 KiB chunks it covers a few ahead on the core's
// compute pool while the earlier ones are sent, and stops once the proxy no
// longer wants bytes. The read-ahead is bounded per request, so every stream
// playing at once keeps its share of the pool.
class PvfMediaSource final : public MediaSource {
 public:
  // Chunks decrypted ahead per request (8 MiB), sent 2 MiB at a time: while
  // one piece goes out, the rest keeps the pool threads busy.
  static constexpr std::size_t kReadAheadChunks = 128;

  explicit PvfMediaSource(PvfReader reader) : reader_(std::move(reader)) {}

  std::uint64_t size() override { return reader_.plainSize(); }
  // Throws DamagedError when the file holds fewer bytes than it claims.
  void read(std::uint64_t begin, std::uint64_t endExclusive,
            const std::function<bool(const std::uint8_t* data, std::size_t length)>& sink) override;

 private:
  const PvfReader reader_;
};

}  // namespace nla
