/*
 * Encodes and decodes the bridge's messages over plain byte buffers. Reads funnel through take(),
 * which checks the bounds and moves the position, while count() vets a length before a string or
 * list is read. Writes funnel through raw(), which makes room with reserveMore() so that outgrown
 * blocks are wiped before they are freed. A reader must ask for values in the order they were
 * written, since the bytes carry no type tags.
 */
#include "wire.h"

#include <limits>

#include "storage/secure_memory.h"
#include "storage/utf8.h"

namespace nla::bridge {

bool isValidUtf8(const uint8_t* s, size_t n) noexcept {
  return nla::isValidUtf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

std::string toValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  if (isValidUtf8(s, text.size())) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    const uint8_t c = s[i];
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    // The lead byte only proposes a length; the validator decides. On failure one byte is skipped,
    // so E6 97 followed by "b" becomes two U+FFFD and then "b", and no valid character after a
    // broken one is lost.
    if (len <= text.size() - i && isValidUtf8(s + i, len)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void secureZero(void* data, size_t size) noexcept {
  // The support layer's wipe: as fast as memset (a byte at a time through a
  // volatile pointer took milliseconds for each photo or preview passed).
  nla::secureWipe(data, size);
}

const uint8_t* WireReader::take(size_t n) {
  // Comparing with remaining() avoids the sum pos_ + n, which could wrap for a huge n. A failed
  // take leaves the position unchanged.
  if (n > remaining())
    throw DecodeError(DecodeError::Kind::Range, "value of " + std::to_string(n) + " bytes at offset " +
                                                    std::to_string(pos_) + " runs past the end (" +
                                                    std::to_string(size_) + " bytes)");
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint32_t WireReader::count(size_t minElementSize) {
  const size_t at = pos_;
  const int32_t n = i32();
  if (n < 0)
    throw DecodeError(DecodeError::Kind::Range,
                      "negative count " + std::to_string(n) + " at offset " + std::to_string(at));
  // A minimum size of 0 counts as 1, so the count stays bounded by the input. Five 8-byte elements
  // need 40 bytes; with 39 left this throws before the caller allocates.
  const size_t need = static_cast<size_t>(n) * (minElementSize ? minElementSize : 1);
  if (need > remaining())
    throw DecodeError(DecodeError::Kind::Range, "count " + std::to_string(n) + " at offset " + std::to_string(at) +
                                                    " runs past the end (" + std::to_string(size_) + " bytes)");
  return static_cast<uint32_t>(n);
}

std::string WireReader::string() {
  const size_t at = pos_;
  const uint32_t n = count(1);
  const uint8_t* p = take(n);
  if (!isValidUtf8(p, n))
    throw DecodeError(DecodeError::Kind::Format, "malformed UTF-8 in the String at offset " + std::to_string(at));
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<uint8_t> WireReader::bytes() {
  const uint32_t n = count(1);
  const uint8_t* p = take(n);
  return std::vector<uint8_t>(p, p + n);
}

int64_t WireReader::sinkPort() {
  const size_t at = pos_;
  std::string text = string();
  bool ok = !text.empty() && text.size() <= 19;
  int64_t port = 0;
  for (char c : text) {
    if (!ok) break;
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. After 922337203685477580 a
    // digit 7 still fits, giving the int64_t maximum, but 8 is refused.
    if (port > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      ok = false;
      break;
    }
    port = port * 10 + digit;
  }
  if (!ok)
    throw DecodeError(DecodeError::Kind::Format,
                      "stream sink at offset " + std::to_string(at) + " is not a port number");
  sinkPort_ = port;
  return port;
}

std::optional<int64_t> trailingSinkPort(const uint8_t* data, size_t size) {
  // A port has 1 to 19 digits after its 4-byte length. Only one length can
  // fit: the length's high bytes are zero, which no digit is.
  for (size_t digits = 1; digits <= 19 && digits + 4 <= size; ++digits) {
    // Each window covers just the last digits + 4 bytes. For a request ending in 02 00 00 00 "42",
    // the one-digit window reads a huge length and throws, and the two-digit window yields 42.
    WireReader reader(data + size - digits - 4, digits + 4);
    try {
      const int64_t port = reader.sinkPort();
      if (reader.remaining() == 0) return port;
    } catch (const DecodeError&) {}
  }
  return std::nullopt;
}

void WireReader::expectEnd() const {
  if (pos_ != size_)
    throw DecodeError(DecodeError::Kind::Range,
                      std::to_string(size_ - pos_) + " unexpected bytes after the last value");
}

void WireWriter::reserveMore(size_t n) {
  if (buf_.capacity() - buf_.size() >= n) return;
  // Grow by hand so the old block can be wiped before it is released.
  std::vector<uint8_t> bigger;
  bigger.reserve(std::max(buf_.capacity() * 2, buf_.size() + n));
  bigger.assign(buf_.begin(), buf_.end());
  // Wipes the whole capacity, after the copy and before the swap; the old block is then freed when
  // bigger goes out of scope.
  secureZero(buf_.data(), buf_.capacity());
  buf_.swap(bigger);
}

void WireWriter::raw(const void* data, size_t size) {
  if (!size) return;
  // Must precede the insert: with room ensured, the vector does not reallocate by itself and free
  // an unwiped copy.
  reserveMore(size);
  const auto* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
}

void WireWriter::count(size_t n) {
  // The reader takes counts as signed 32-bit, so a larger one would arrive negative or truncated.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("list of " + std::to_string(n) + " elements is too long for the bridge");
  i32(static_cast<int32_t>(n));
}

void WireWriter::string(std::string_view s) {
  count(s.size());
  raw(s.data(), s.size());
}

void WireWriter::bytes(const uint8_t* data, size_t size) {
  count(size);
  raw(data, size);
}

}  // namespace nla::bridge
