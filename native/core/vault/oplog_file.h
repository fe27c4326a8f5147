// Files of the vault's operation log in <vault>/oplog/: sealed op segments
// (".pvf") and compaction snapshots (".snap"). Both are written once under a
// name nobody else can produce:
//   <EEEEEEEE>-<DDDDDDDDDDDDDDDD>-<SSSSSSSSSSSSSSSS>-<RRRRRRRR>.pvf|.snap
// (key epoch, device id, per-device sequence, random; lower-case hex).
//
// Layout (little-endian):
//   header (80 bytes, in the clear):
//     0  "PVOP", version u8 = 1, kind u8 (1 segment, 2 snapshot), reserved u16 = 0
//     8  key epoch u32, vault id [16]
//     28 device id u64, sequence u64, random u32
//     48 nonce [24], body length u64
//   body: XChaCha20-Poly1305-IETF of the plain body under the oplog sub-key,
//         nonce from the header, AAD = the whole header.
// The header repeats every field of the name, so a renamed file fails to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/crypto.h"
#include "storage/secure_memory.h"

namespace nla {

enum class OplogFileKind : std::uint8_t { Segment = 1, Snapshot = 2 };

inline constexpr std::size_t kOplogHeaderSize = 80;
// Largest oplog file this core reads (a snapshot of a very large catalog).
inline constexpr std::size_t kOplogMaxFileSize = std::size_t{1} << 30;

// The parts of an oplog file name.
struct OplogName {
  OplogFileKind kind = OplogFileKind::Segment;
  std::uint32_t epoch = 0;
  std::uint64_t deviceId = 0;
  std::uint64_t sequence = 0;
  std::uint32_t random = 0;

  // "<epoch>-<device>-<sequence>-<random>.pvf" (or ".snap").
  std::string toString() const;
  // Parses a name of exactly that form (lower-case hex only); std::nullopt otherwise.
  static std::optional<OplogName> parse(std::string_view name);

  bool operator==(const OplogName&) const = default;
};

// A snapshot is written twice, under two names that differ only in the
// sequence (the second is the first's + 1): one damaged copy then never hides
// the catalog. The possible twins of `name`: the names one sequence below and
// above with the same epoch, device and random part.
std::pair<OplogName, OplogName> snapshotTwinCandidates(const OplogName& name);

// The order in which snapshots are taken in: the largest first (it usually
// covers the others); of two the same size the lower name, so that the first
// copy of a snapshot comes before its second.
inline bool snapshotTakenBefore(std::uint64_t size, std::string_view name, std::uint64_t otherSize,
                                std::string_view otherName) noexcept {
  return size != otherSize ? size > otherSize : name < otherName;
}

// Encrypts `plain` into the complete file bytes of `name`.
std::vector<std::uint8_t> sealOplogFile(const OplogName& name, const Id16& vaultId, const SecretBytes& oplogKey,
                                        std::span<const std::uint8_t> plain);

// The clear header of an oplog file, read without authenticating it.
struct OplogHeader {
  OplogName name;
  Id16 vaultId{};
  std::uint64_t bodyLength = 0;
};
// Structural parse of the header (magic, version, kind, reserved, length of the
// whole file); std::nullopt when malformed.
std::optional<OplogHeader> peekOplogHeader(std::span<const std::uint8_t> fileBytes);

// Authenticates and decrypts the file `bytes` read under `expected`'s name.
// DamagedError when the bytes are malformed, belong to another vault or name,
// or fail authentication.
std::vector<std::uint8_t> openOplogFile(std::span<const std::uint8_t> bytes, const OplogName& expected,
                                        const Id16& vaultId, const SecretBytes& oplogKey);
// The same, decrypting in the file's own buffer (no second buffer of the
// file's size); the bytes are wiped when they fail.
std::vector<std::uint8_t> openOplogFile(std::vector<std::uint8_t>&& bytes, const OplogName& expected,
                                        const Id16& vaultId, const SecretBytes& oplogKey);

// True when the file `fileName` in dirFd is an authentic oplog file of
// `expected` whose plain body is exactly `plain` (the second copy of a
// snapshot whose first copy was taken in). The file is read and decrypted in
// pieces of bounded size, so no buffer of its size is needed; the comparison
// stops at the first difference. False for anything else: damaged, cut short,
// unreadable or different (openOplogFile tells which). `piece`: the size
// of a piece, a multiple of 64.
bool oplogFileHolds(int dirFd, const std::string& fileName, const OplogName& expected, const Id16& vaultId,
                    const SecretBytes& oplogKey, std::span<const std::uint8_t> plain,
                    std::size_t piece = std::size_t{1} << 20) noexcept;

}  // namespace nla
