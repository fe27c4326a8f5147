/*
 * Builds, names and opens the sealed files of the operation log. Sealing writes a clear header
 * from the name, then encrypts the body with that header as associated data. Opening goes the
 * other way: the header is checked for structure, compared with the expected name and vault, and
 * only then is the body decrypted. oplogFileHolds follows the same path piece by piece from disk,
 * comparing with a known plain body instead of returning one.
 */
#include "vault/oplog_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "storage/aead.h"
#include "storage/atomic_file.h"
#include "storage/errors.h"

namespace nla {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'P', 'V', 'O', 'P'};
constexpr std::uint8_t kVersion = 1;

// Written byte by byte so that the file is little-endian on any host: 0x01020304 is stored as 04
// 03 02 01.
void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Emits the highest digit first and pads with zeros, so 0x2a at 8 digits becomes "0000002a". The
// fixed width makes names sort in numeric order.
template<typename T>
void appendHex(std::string& out, T value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
}

// Does not check for overflow: the caller must pass no more digits than T holds, 8 for 32 bits and
// 16 for 64. Upper-case digits are refused, so a value has one spelling only. out is untouched on
// failure.
template<typename T>
bool parseHex(std::string_view text, T& out) {
  T v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = static_cast<T>((v << 4) | static_cast<T>(d));
  }
  out = v;
  return true;
}

constexpr std::string_view kSegmentEnding = ".pvf";
constexpr std::string_view kSnapshotEnding = ".snap";

}  // namespace

std::string OplogName::toString() const {
  std::string s;
  s.reserve(8 + 1 + 16 + 1 + 16 + 1 + 8 + 5);
  appendHex(s, epoch, 8);
  s.push_back('-');
  appendHex(s, deviceId, 16);
  s.push_back('-');
  appendHex(s, sequence, 16);
  s.push_back('-');
  appendHex(s, random, 8);
  s += kind == OplogFileKind::Snapshot ? kSnapshotEnding : kSegmentEnding;
  return s;
}

std::optional<OplogName> OplogName::parse(std::string_view name) {
  OplogName out;
  if (name.ends_with(kSegmentEnding)) {
    out.kind = OplogFileKind::Segment;
    name.remove_suffix(kSegmentEnding.size());
  } else if (name.ends_with(kSnapshotEnding)) {
    out.kind = OplogFileKind::Snapshot;
    name.remove_suffix(kSnapshotEnding.size());
  } else {
    return std::nullopt;
  }
  // The length, 51 characters without the ending, must be checked before the fixed positions are
  // indexed. The dashes then sit at 8, 25 and 42.
  if (name.size() != 8 + 1 + 16 + 1 + 16 + 1 + 8) return std::nullopt;
  if (name[8] != '-' || name[25] != '-' || name[42] != '-') return std::nullopt;
  if (!parseHex(name.substr(0, 8), out.epoch) || !parseHex(name.substr(9, 16), out.deviceId) ||
      !parseHex(name.substr(26, 16), out.sequence) || !parseHex(name.substr(43, 8), out.random))
    return std::nullopt;
  return out;
}

// The sequence is unsigned, so the neighbours wrap around at 0 and at the maximum. The names are
// only candidates; whether such a file exists is for the caller to find out.
std::pair<OplogName, OplogName> snapshotTwinCandidates(const OplogName& name) {
  OplogName before = name;
  OplogName after = name;
  --before.sequence;
  ++after.sequence;
  return {before, after};
}

namespace {

// Fills all 80 bytes of h at the offsets parseHeader reads, so the two must change together. The
// nonce takes 48 to 71 and the body length the last 8 bytes.
void writeHeader(std::uint8_t* h, const OplogName& name, const Id16& vaultId,
                 std::span<const std::uint8_t, kWrapNonceBytes> nonce, std::uint64_t bodyLength) {
  std::memcpy(h, kMagic.data(), 4);
  h[4] = kVersion;
  h[5] = static_cast<std::uint8_t>(name.kind);
  h[6] = 0;
  h[7] = 0;
  putU32(h + 8, name.epoch);
  std::memcpy(h + 12, vaultId.data(), 16);
  putU64(h + 28, name.deviceId);
  putU64(h + 36, name.sequence);
  putU32(h + 44, name.random);
  std::memcpy(h + 48, nonce.data(), kWrapNonceBytes);
  putU64(h + 72, bodyLength);
}

}  // namespace

std::vector<std::uint8_t> sealOplogFile(const OplogName& name, const Id16& vaultId, const SecretBytes& oplogKey,
                                        std::span<const std::uint8_t> plain) {
  std::array<std::uint8_t, kWrapNonceBytes> nonce{};
  // A fresh nonce for each file: using one twice under the same key would break the cipher. It
  // also means that two files of the same plain body differ in their bytes and can only be
  // compared after decryption.
  randomBytes(nonce);
  std::array<std::uint8_t, kOplogHeaderSize> header{};
  // The header must be complete before encryption because the tag covers it, so the body length is
  // computed ahead. A plain body of 100 bytes gives a length of 116 and a file of 196 bytes.
  writeHeader(header.data(), name, vaultId, nonce, plain.size() + kAeadTagBytes);
  std::vector<std::uint8_t> body = aeadEncrypt(oplogKey, nonce, plain, header);
  std::vector<std::uint8_t> out(header.size() + body.size());
  std::memcpy(out.data(), header.data(), header.size());
  std::memcpy(out.data() + header.size(), body.data(), body.size());
  return out;
}

namespace {

// The header's fields, checked against the length of the whole file.
std::optional<OplogHeader> parseHeader(std::span<const std::uint8_t, kOplogHeaderSize> header, std::uint64_t fileSize) {
  const std::uint8_t* h = header.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), h)) return std::nullopt;
  if (h[4] != kVersion) return std::nullopt;
  if (h[5] != static_cast<std::uint8_t>(OplogFileKind::Segment) &&
      h[5] != static_cast<std::uint8_t>(OplogFileKind::Snapshot))
    return std::nullopt;
  if (h[6] != 0 || h[7] != 0) return std::nullopt;
  OplogHeader out;
  out.name.kind = static_cast<OplogFileKind>(h[5]);
  out.name.epoch = getU32(h + 8);
  std::memcpy(out.vaultId.data(), h + 12, 16);
  out.name.deviceId = getU64(h + 28);
  out.name.sequence = getU64(h + 36);
  out.name.random = getU32(h + 44);
  out.bodyLength = getU64(h + 72);
  // fileSize must be at least the header size, or the subtraction would wrap; both callers make
  // sure of that. The lower bound lets later code subtract the tag size from the body length. A
  // file of 196 bytes must declare exactly 116.
  if (out.bodyLength < kAeadTagBytes || out.bodyLength != fileSize - kOplogHeaderSize) return std::nullopt;
  return out;
}

}  // namespace

std::optional<OplogHeader> peekOplogHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kOplogHeaderSize) return std::nullopt;
  return parseHeader(bytes.first<kOplogHeaderSize>(), bytes.size());
}

std::vector<std::uint8_t> openOplogFile(std::span<const std::uint8_t> bytes, const OplogName& expected,
                                        const Id16& vaultId, const SecretBytes& oplogKey) {
  const auto header = peekOplogHeader(bytes);
  // The fields are not authenticated yet, but the tag covers the same header bytes, so a match
  // here is confirmed by the decryption below.
  if (!header || !(header->name == expected) || header->vaultId != vaultId)
    throw DamagedError("catalog file is damaged");
  const auto nonce = bytes.subspan<48, kWrapNonceBytes>();
  auto plain = aeadDecrypt(oplogKey, nonce, bytes.subspan(kOplogHeaderSize), bytes.first(kOplogHeaderSize));
  if (!plain) throw DamagedError("catalog file is damaged");
  return std::move(*plain);
}

std::vector<std::uint8_t> openOplogFile(std::vector<std::uint8_t>&& bytes, const OplogName& expected,
                                        const Id16& vaultId, const SecretBytes& oplogKey) {
  // Takes the buffer over at once, so the caller's vector no longer holds the bytes, whether
  // opening succeeds or throws.
  std::vector<std::uint8_t> buffer = std::move(bytes);
  const auto header = peekOplogHeader(buffer);
  if (!header || !(header->name == expected) || header->vaultId != vaultId)
    throw DamagedError("catalog file is damaged");
  const std::span<const std::uint8_t> all(buffer);
  const std::span<std::uint8_t> sealed = std::span(buffer).subspan(kOplogHeaderSize);
  if (!aeadDecryptInPlace(oplogKey, all.subspan<48, kWrapNonceBytes>(), sealed, all.first(kOplogHeaderSize)))
    throw DamagedError("catalog file is damaged");
  // The body moves to the front; what it leaves behind is wiped.
  const std::size_t plain = sealed.size() - kAeadTagBytes;
  // Source and target may overlap, hence memmove. For a file of 196 bytes, 100 plain bytes move
  // from offset 80 to 0 and the last 96 bytes are wiped. The wipe has to come before the resize,
  // which would put them beyond the vector's size.
  std::memmove(buffer.data(), sealed.data(), plain);
  secureWipe(buffer.data() + plain, buffer.size() - plain);
  buffer.resize(plain);
  return buffer;
}

bool oplogFileHolds(int dirFd, const std::string& fileName, const OplogName& expected, const Id16& vaultId,
                    const SecretBytes& oplogKey, std::span<const std::uint8_t> plain, std::size_t pieceSize) noexcept {
  // Declared outside the try block so that the handler can wipe decrypted bytes after an
  // exception.
  std::vector<std::uint8_t> piece;
  try {
    const auto fd = openReadNoFollow(dirFd, fileName);
    if (!fd) return false;
    struct stat st {};
    // The exact size is known from plain, so a file of another length is turned away before
    // anything is read or decrypted.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != kOplogHeaderSize + plain.size() + kAeadTagBytes)
      return false;
    std::array<std::uint8_t, kOplogHeaderSize> header{};
    preadExact(fd->get(), header, 0);
    const auto parsed = parseHeader(header, static_cast<std::uint64_t>(st.st_size));
    // The key's length is checked here because the fixed-size span below would otherwise claim
    // bytes the key may not have.
    if (!parsed || !(parsed->name == expected) || parsed->vaultId != vaultId || oplogKey.size() != kKeyBytes)
      return false;
    XChaChaStreamOpener opener(header, std::span(header).subspan<48, kWrapNonceBytes>(),
                               std::span<const std::uint8_t, kKeyBytes>(oplogKey.data(), kKeyBytes));
    // ChaCha20 works in blocks of 64 bytes, so with such a size each piece after the first starts
    // on a block boundary.
    if (pieceSize == 0 || pieceSize % 64 != 0) return false;
    piece.resize(std::min(pieceSize, plain.size()));
    // With pieces of 1 MiB, a body of 2.5 MiB is handled as 1, 1 and 0.5 MiB. For an empty body
    // the loop does not run and the tag alone decides.
    for (std::size_t at = 0; at < plain.size(); at += pieceSize) {
      const std::span<std::uint8_t> part = std::span(piece).first(std::min(pieceSize, plain.size() - at));
      preadExact(fd->get(), part, kOplogHeaderSize + at);
      opener.update(part, part);
      if (std::memcmp(part.data(), plain.data() + at, part.size()) != 0) {
        secureWipe(piece);
        return false;
      }
    }
    secureWipe(piece);
    std::array<std::uint8_t, kAeadTagBytes> tag{};
    preadExact(fd->get(), tag, kOplogHeaderSize + plain.size());
    // Matching content is not enough: the pieces were compared before they were authenticated, so
    // the result is true only if the tag over header and body also verifies.
    return opener.finish(tag);
  } catch (...) {
    secureWipe(piece);
    return false;
  }
}

}  // namespace nla
