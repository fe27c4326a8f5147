#include "storage/pvf.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "storage/errors.h"
#include "storage/le_bytes.h"

namespace nla {
namespace {

constexpr std::uint8_t kPvfVersion = 1;
constexpr std::size_t kAadBytes = 16 + 8 + 1;
// Keeps every length computation far from overflow.
constexpr std::uint64_t kMaxPlainSize = std::uint64_t{1} << 56;

using HeaderBytes = std::array<std::uint8_t, kPvfHeaderSize>;
constexpr std::size_t kHeaderMacOffset = 56;
constexpr std::size_t kSizeOffset = 28;

// Everything but the MAC.
void encodeHeaderBody(const PvfHeader& h, std::uint8_t* out) {
  std::memcpy(out, "PVF1", 4);
  out[4] = h.version;
  out[5] = static_cast<std::uint8_t>(h.kind);
  out[6] = 0;
  out[7] = 0;
  putLe32(out + 8, h.epoch);
  std::memcpy(out + 12, h.fileId.data(), 16);
  putLe64(out + kSizeOffset, h.plainSize);
  putLe32(out + 36, h.chunkSize);
  std::memcpy(out + 40, h.nonce.data(), 16);
}

struct FileKeys {
  SecretBytes content;  // XChaCha20-Poly1305 key of the chunks
  SecretBytes header;   // BLAKE2b key of the header MAC and digest
};

FileKeys deriveFileKeys(const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId) {
  if (fileMaster.size() != kKeyBytes) throw InvalidArgumentError("wrong key length");
  std::uint8_t input[1 + 1 + 16];
  input[1] = static_cast<std::uint8_t>(kind);
  std::memcpy(input + 2, fileId.data(), 16);
  FileKeys keys{SecretBytes(kKeyBytes), SecretBytes(kKeyBytes)};
  input[0] = 'f';
  blake2b(keys.content.span(), input, fileMaster.span());
  input[0] = 'h';
  blake2b(keys.header.span(), input, fileMaster.span());
  return keys;
}

// MAC over the header body (all of it).
std::array<std::uint8_t, 16> headerMac(const SecretBytes& headerKey, const std::uint8_t* body) {
  std::array<std::uint8_t, 16> mac;
  Blake2b h(mac.size(), headerKey.span());
  const std::uint8_t label = 'm';
  h.update({&label, 1});
  h.update({body, kHeaderMacOffset});
  h.final(mac);
  return mac;
}

// Digest bound into every chunk's AAD: the header body with the plain size left
// out (the size is only known when the last chunk is written; the MAC covers it
// and the final flag pins the last chunk).
std::array<std::uint8_t, 16> headerDigest(const SecretBytes& headerKey, const std::uint8_t* body) {
  std::uint8_t copy[kHeaderMacOffset];
  std::memcpy(copy, body, kHeaderMacOffset);
  std::memset(copy + kSizeOffset, 0, 8);
  std::array<std::uint8_t, 16> digest;
  Blake2b h(digest.size(), headerKey.span());
  const std::uint8_t label = 'd';
  h.update({&label, 1});
  h.update({copy, kHeaderMacOffset});
  h.final(digest);
  return digest;
}

void chunkNonceAad(const PvfHeader& h, const std::array<std::uint8_t, 16>& digest, std::uint64_t index, bool final,
                   std::uint8_t (&nonce)[kWrapNonceBytes], std::uint8_t (&aad)[kAadBytes]) {
  std::memcpy(nonce, h.nonce.data(), 16);
  putLe64(nonce + 16, index);
  std::memcpy(aad, digest.data(), 16);
  putLe64(aad + 16, index);
  aad[24] = final ? 1 : 0;
}

std::uint64_t chunkCount(std::uint64_t plainSize) {
  return plainSize == 0 ? 1 : (plainSize + kPvfChunkSize - 1) / kPvfChunkSize;
}

std::string damagedText(std::string_view label) { return "file is damaged: " + std::string(label); }

// A plain buffer that is wiped when it goes away.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  ~WipedBuffer() { secureWipe(bytes); }
};

}  // namespace

std::optional<PvfHeader> peekPvfHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPvfHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "PVF1", 4) != 0 || p[4] != kPvfVersion || p[6] != 0 || p[7] != 0) return std::nullopt;
  PvfHeader h;
  h.version = p[4];
  h.kind = static_cast<PvfKind>(p[5]);
  h.epoch = getLe32(p + 8);
  std::memcpy(h.fileId.data(), p + 12, 16);
  h.plainSize = getLe64(p + kSizeOffset);
  h.chunkSize = getLe32(p + 36);
  std::memcpy(h.nonce.data(), p + 40, 16);
  std::memcpy(h.mac.data(), p + kHeaderMacOffset, 16);
  if (h.chunkSize != kPvfChunkSize || h.plainSize > kMaxPlainSize) return std::nullopt;
  return h;
}

// ---- writer -------------------------------------------------------------------------------

struct PvfWriter::State {
  WriteOnceFile file;
  FileKeys keys;
  PvfHeader header;
  std::array<std::uint8_t, 16> digest{};
  WipedBuffer plain;
  std::vector<std::uint8_t> cipher;
  std::uint64_t nextChunk = 0;
  std::uint64_t plainSize = 0;
  Sha256 sha;
  bool done = false;

  State(int dirFd, std::string name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
        std::uint32_t epoch)
      : file(dirFd, std::move(name)), keys(deriveFileKeys(fileMaster, kind, fileId)) {
    header.kind = kind;
    header.epoch = epoch;
    header.fileId = fileId;
    randomBytes(header.nonce);
    HeaderBytes body{};
    encodeHeaderBody(header, body.data());
    digest = headerDigest(keys.header, body.data());
    plain.bytes.reserve(kPvfChunkSize);
    cipher.resize(kPvfChunkSize + kAeadTagBytes);
    // Room for the header, written at commit when the size is known.
    const HeaderBytes placeholder{};
    file.write(placeholder);
  }

  void sealChunk(bool final) {
    std::uint8_t nonce[kWrapNonceBytes];
    std::uint8_t aad[kAadBytes];
    chunkNonceAad(header, digest, nextChunk, final, nonce, aad);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), &len, plain.bytes.data(), plain.bytes.size(), aad,
                                               sizeof aad, nullptr, nonce, keys.content.data());
    file.write({cipher.data(), static_cast<std::size_t>(len)});
    secureWipe(plain.bytes.data(), plain.bytes.size());
    plain.bytes.clear();
    ++nextChunk;
  }
};

PvfWriter::PvfWriter(int dirFd, std::string name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
                     std::uint32_t epoch)
    : s_(std::make_unique<State>(dirFd, std::move(name), fileMaster, kind, fileId, epoch)) {}

PvfWriter::PvfWriter(PvfWriter&&) noexcept = default;

PvfWriter::~PvfWriter() { abort(); }

void PvfWriter::write(std::span<const std::uint8_t> plain) {
  if (!s_ || s_->done) throw Error("write to a finished file");
  s_->sha.update(plain);
  while (!plain.empty()) {
    // A full chunk is sealed only once more data follows, so the last chunk
    // (the one carrying the final flag) is always sealed by commit().
    if (s_->plain.bytes.size() == kPvfChunkSize) s_->sealChunk(false);
    const std::size_t take = std::min<std::size_t>(plain.size(), kPvfChunkSize - s_->plain.bytes.size());
    s_->plain.bytes.insert(s_->plain.bytes.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(take));
    s_->plainSize += take;
    plain = plain.subspan(take);
  }
  if (s_->plainSize > kMaxPlainSize) throw Error("file is too large");
}

PvfWriter::Result PvfWriter::commit() {
  if (!s_ || s_->done) throw Error("commit of a finished file");
  State& s = *s_;
  s.done = true;
  s.sealChunk(true);
  s.header.plainSize = s.plainSize;
  HeaderBytes bytes{};
  encodeHeaderBody(s.header, bytes.data());
  const auto mac = headerMac(s.keys.header, bytes.data());
  std::memcpy(bytes.data() + kHeaderMacOffset, mac.data(), mac.size());
  s.file.writeAt(0, bytes);
  s.file.commit();
  Result r;
  r.plainSize = s.plainSize;
  r.fileSize = s.file.size();
  r.sha256Hex = s.sha.finishHex();
  return r;
}

void PvfWriter::abort() noexcept {
  if (!s_) return;
  s_->done = true;
  s_->file.abort();
}

PvfWriter::Result writePvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind,
                           const Id16& fileId, std::uint32_t epoch, std::span<const std::uint8_t> plain) {
  PvfWriter w(dirFd, std::string(name), fileMaster, kind, fileId, epoch);
  w.write(plain);
  return w.commit();
}

// ---- reader -------------------------------------------------------------------------------

struct PvfReader::State {
  UniqueFd fd;
  std::string label;
  FileKeys keys;
  PvfHeader header;
  std::array<std::uint8_t, 16> digest{};
  std::uint64_t chunks = 0;

  // Decrypts chunk `index` into out (resized to its plain length).
  void readChunk(std::uint64_t index, std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& out) const {
    const std::uint64_t begin = index * kPvfChunkSize;
    const std::size_t plainLen =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPvfChunkSize, header.plainSize - begin));
    const std::uint64_t offset = kPvfHeaderSize + index * (kPvfChunkSize + kAeadTagBytes);
    cipher.resize(plainLen + kAeadTagBytes);
    try {
      preadExact(fd.get(), cipher, offset);
    } catch (const IoError& e) {
      // The file shrank while open: a sync tool is replacing it.
      if (e.errorCode() == EIO) throw NotLocalError(label);
      throw;
    }
    std::uint8_t nonce[kWrapNonceBytes];
    std::uint8_t aad[kAadBytes];
    chunkNonceAad(header, digest, index, index + 1 == chunks, nonce, aad);
    out.resize(plainLen);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, cipher.data(), cipher.size(), aad,
                                                   sizeof aad, nonce, keys.content.data()) != 0) {
      throw DamagedError(damagedText(label));
    }
  }
};

PvfReader::PvfReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
PvfReader::PvfReader(PvfReader&&) noexcept = default;
PvfReader& PvfReader::operator=(PvfReader&&) noexcept = default;
PvfReader::~PvfReader() = default;

PvfReader PvfReader::open(int dirFd, std::string_view name, std::string_view label, const SecretBytes& fileMaster,
                          PvfKind kind, const Id16& fileId, std::optional<std::uint64_t> expectedPlainSize) {
  auto fd = openReadNoFollow(dirFd, name);
  if (!fd) throw NotLocalError(label);
  return fromFd(std::move(*fd), label, fileMaster, kind, fileId, expectedPlainSize);
}

PvfReader PvfReader::fromFd(UniqueFd fd, std::string_view label, const SecretBytes& fileMaster, PvfKind kind,
                            const Id16& fileId, std::optional<std::uint64_t> expectedPlainSize) {
  const std::uint64_t size = fileSize(fd.get());
  if (expectedPlainSize && size != pvfCiphertextLength(*expectedPlainSize)) throw NotLocalError(label);
  if (size < kPvfHeaderSize) throw NotLocalError(label);

  HeaderBytes bytes;
  preadExact(fd.get(), bytes, 0);
  const auto header = peekPvfHeader(bytes);
  if (!header || header->kind != kind || header->fileId != fileId) throw DamagedError(damagedText(label));

  auto s = std::make_unique<State>(State{std::move(fd),
                                         std::string(label),
                                         deriveFileKeys(fileMaster, kind, fileId),
                                         *header,
                                         {},
                                         chunkCount(header->plainSize)});
  const auto mac = headerMac(s->keys.header, bytes.data());
  if (!constantTimeEqual(mac, header->mac)) throw DamagedError(damagedText(label));
  if (size != pvfCiphertextLength(header->plainSize)) throw NotLocalError(label);
  s->digest = headerDigest(s->keys.header, bytes.data());
  return PvfReader(std::move(s));
}

std::uint64_t PvfReader::plainSize() const noexcept { return s_->header.plainSize; }

const PvfHeader& PvfReader::header() const noexcept { return s_->header; }

void PvfReader::readRange(std::uint64_t begin, std::uint64_t endExclusive,
                          const std::function<void(std::span<const std::uint8_t>)>& sink) const {
  const std::uint64_t end = std::min(endExclusive, s_->header.plainSize);
  if (begin >= end) return;
  std::vector<std::uint8_t> cipher;
  WipedBuffer plain;
  for (std::uint64_t index = begin / kPvfChunkSize; index * kPvfChunkSize < end; ++index) {
    s_->readChunk(index, cipher, plain.bytes);
    const std::uint64_t chunkBegin = index * kPvfChunkSize;
    const std::uint64_t from = std::max(begin, chunkBegin) - chunkBegin;
    const std::uint64_t to = std::min<std::uint64_t>(end - chunkBegin, plain.bytes.size());
    sink({plain.bytes.data() + from, static_cast<std::size_t>(to - from)});
  }
}

std::vector<std::uint8_t> PvfReader::readRange(std::uint64_t begin, std::uint64_t endExclusive) const {
  std::vector<std::uint8_t> out;
  const std::uint64_t end = std::min(endExclusive, s_->header.plainSize);
  if (begin >= end) return out;
  out.reserve(static_cast<std::size_t>(end - begin));
  readRange(begin, end,
            [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

std::vector<std::uint8_t> PvfReader::readAll() const { return readRange(0, s_->header.plainSize); }

void PvfReader::verifyAll() const {
  std::vector<std::uint8_t> cipher;
  WipedBuffer plain;
  for (std::uint64_t index = 0; index < s_->chunks; ++index) s_->readChunk(index, cipher, plain.bytes);
}

PvfState checkPvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
                  std::optional<std::uint64_t> expectedPlainSize) {
  try {
    PvfReader::open(dirFd, name, name, fileMaster, kind, fileId, expectedPlainSize).verifyAll();
    return PvfState::Ok;
  } catch (const NotLocalError&) {
    return PvfState::Missing;
  } catch (const DamagedError&) {
    return PvfState::Damaged;
  }
}

}  // namespace nla
