// "PVF1": the chunked, authenticated encrypted file format of every data file
// in the vault (objects, thumbnails, previews, named blobs, kept originals).
//
// Layout (little-endian):
//   header (72 bytes): "PVF1", version u8 = 1, kind u8, reserved u16 = 0,
//     key epoch u32, file id [16], plain size u64, chunk size u32 = 65536,
//     file nonce [16], header MAC [16]
//   body: ceil(plainSize / 65536) chunks (one empty chunk for an empty file),
//     each XChaCha20-Poly1305-IETF(plain chunk) + 16-byte tag.
// Keys: per-file key and header-MAC key = BLAKE2b-256 keyed with the file master
// (sub-key 3) over a label, the kind and the file id. Chunk nonce = file nonce ||
// LE64(index); chunk AAD = header digest || LE64(index) || final flag, so
// truncation, reordering, swapping and appending all fail authentication.
// The exact file length follows from the plain size (pvfCiphertextLength).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/atomic_file.h"
#include "storage/crypto.h"
#include "storage/secure_memory.h"

namespace nla {

// What a PVF file holds; part of its key derivation, so a file cannot be read as another kind.
enum class PvfKind : std::uint8_t {
  Object = 1,  // item content
  Thumbnail = 2,
  Preview = 3,
  Blob = 4,          // named blob payload
  KeptOriginal = 5,  // original of an optimised photo
  OplogSegment = 6,
  OplogSnapshot = 7,
};

inline constexpr std::uint32_t kPvfChunkSize = 65536;
inline constexpr std::uint64_t kPvfHeaderSize = 72;

// Exact size of the file that holds plainSize bytes.
constexpr std::uint64_t pvfCiphertextLength(std::uint64_t plainSize) noexcept {
  const std::uint64_t chunks = plainSize == 0 ? 1 : (plainSize + kPvfChunkSize - 1) / kPvfChunkSize;
  return kPvfHeaderSize + plainSize + chunks * kAeadTagBytes;
}

// The clear header fields.
struct PvfHeader {
  std::uint8_t version = 1;
  PvfKind kind = PvfKind::Object;
  std::uint32_t epoch = 0;
  Id16 fileId{};
  std::uint64_t plainSize = 0;
  std::uint32_t chunkSize = kPvfChunkSize;
  std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, 16> mac{};
};

// Parses the first 72 bytes structurally (magic, version, chunk size, reserved
// bytes, size bounds) WITHOUT authenticating; std::nullopt when malformed.
std::optional<PvfHeader> peekPvfHeader(std::span<const std::uint8_t> bytes);

// Streams plain bytes into a new PVF file under its final name, written once
// (see WriteOnceFile). The plain size need not be known in advance. SHA-256 of
// the plain content is computed on the way. Destruction before commit() removes
// the temporary.
class PvfWriter {
 public:
  struct Result {
    std::uint64_t plainSize = 0;
    std::uint64_t fileSize = 0;  // == pvfCiphertextLength(plainSize)
    std::string sha256Hex;       // of the plain content, 64 lower-case hex
  };

  // Starts `name` in dirFd (which must stay open until commit/abort).
  PvfWriter(int dirFd, std::string name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
            std::uint32_t epoch);
  PvfWriter(PvfWriter&&) noexcept;
  PvfWriter& operator=(PvfWriter&&) = delete;
  ~PvfWriter();

  // Appends plain bytes (encrypted 64 KiB at a time).
  void write(std::span<const std::uint8_t> plain);
  // The free part of the chunk being filled (never empty), for reading plain
  // bytes straight into it; append(n) then adds its first n bytes to the file.
  // Nothing else may be called on the writer in between.
  std::span<std::uint8_t> room();
  void append(std::size_t n);
  // Sets aside the disk space of a file of `plainSize` plain bytes when the
  // size is known up front; only a hint (another size still writes correctly).
  void expectPlainSize(std::uint64_t plainSize) noexcept;
  // Seals the last chunk, writes the header, fsyncs and renames without replacing.
  // IoError(EEXIST) when the name is taken.
  Result commit();
  // A file sealed but not published yet (see seal()).
  struct Sealed {
    Result result;
    WriteOnceFile file;
  };
  // Does commit()'s work up to the final flush, starts the write-back of what
  // is left and hands the file over under its temporary name: publishing it
  // (WriteOnceFile::commit, or commitAll for several files with their flushes
  // shared) is up to the caller, and dropping it removes it.
  Sealed seal();
  // Drops the file (no-op after commit).
  void abort() noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One-shot write of `plain` as a PVF file.
PvfWriter::Result writePvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind,
                           const Id16& fileId, std::uint32_t epoch, std::span<const std::uint8_t> plain);

// Reads and authenticates a PVF file. Methods are const and thread-safe (pread).
// Failures: NotLocalError(label) when the file is absent, shorter than its header,
// or not exactly pvfCiphertextLength(plainSize) long (a sync tool has not finished
// it); DamagedError when the header or a chunk fails authentication.
class PvfReader {
 public:
  // Opens dirFd/name. `label` names the file in errors (e.g. "objects/<id>.pvf").
  // When expectedPlainSize is given, a file of another exact length counts as not local.
  static PvfReader open(int dirFd, std::string_view name, std::string_view label, const SecretBytes& fileMaster,
                        PvfKind kind, const Id16& fileId,
                        std::optional<std::uint64_t> expectedPlainSize = std::nullopt);
  // Same over an already open file.
  static PvfReader fromFd(UniqueFd fd, std::string_view label, const SecretBytes& fileMaster, PvfKind kind,
                          const Id16& fileId, std::optional<std::uint64_t> expectedPlainSize = std::nullopt);

  PvfReader(PvfReader&&) noexcept;
  PvfReader& operator=(PvfReader&&) noexcept;
  ~PvfReader();

  std::uint64_t plainSize() const noexcept;
  const PvfHeader& header() const noexcept;

  // Plain bytes [begin, endExclusive), cut at the end of the content (empty when
  // begin >= end or begin >= plainSize). Only the covering chunks are decrypted.
  std::vector<std::uint8_t> readRange(std::uint64_t begin, std::uint64_t endExclusive) const;
  // Same, handing the bytes to `sink` piece by piece (at most one chunk each),
  // decrypting ahead on the compute pool.
  void readRange(std::uint64_t begin, std::uint64_t endExclusive,
                 const std::function<void(std::span<const std::uint8_t>)>& sink) const;
  // Hands the bytes [begin, endExclusive) to `sink` in order and stops as soon
  // as sink returns false. Up to `readAhead` chunks are decrypted ahead on the
  // compute pool while sink handles the earlier ones, and go out in pieces of
  // up to readAhead / 4 chunks.
  void streamRange(std::uint64_t begin, std::uint64_t endExclusive, std::size_t readAhead,
                   const std::function<bool(std::span<const std::uint8_t>)>& sink) const;
  // The whole plain content.
  std::vector<std::uint8_t> readAll() const;
  // Authenticates every chunk without keeping the plain bytes; throws like the reads.
  void verifyAll() const;

 private:
  struct State;
  explicit PvfReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Result of a full integrity check of one file.
enum class PvfState { Ok, Missing, Damaged };
// Opens and authenticates every chunk; Missing for not-local files (absent,
// wrong length), Damaged for authentication failures. I/O errors other than
// "absent" propagate as IoError.
PvfState checkPvf(int dirFd, std::string_view name, const SecretBytes& fileMaster, PvfKind kind, const Id16& fileId,
                  std::optional<std::uint64_t> expectedPlainSize = std::nullopt);

namespace testing {
// Points of a file write's pipeline where a crash test may stop the process.
enum class PvfStep { ChunkHashed, ChunkSealed, ChunkWritten, WritebackStarted, DataSynced };
#ifdef NLA_TEST_SEAMS
// Installs a hook called at each step (on the thread doing it; nullptr removes it).
void setPvfStepHook(void (*hook)(PvfStep step));
#endif
}  // namespace testing

}  // namespace nla
