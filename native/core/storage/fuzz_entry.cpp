/*
 * Feeds arbitrary bytes to the metadata, PVF and recovery code parsers. The core's own Error
 * counts as a normal refusal and is swallowed, while any other exception leaves the entry point.
 */
#include "storage/fuzz_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string_view>

#include "storage/errors.h"
#include "storage/metadata.h"
#include "storage/pvf.h"
#include "storage/recovery_code.h"

namespace nla {
namespace {

// A fixed key, so inputs made with it (a seed corpus) reach the authenticated paths.
const SecretBytes& fuzzKey() {
  static const SecretBytes key = [] {
    SecretBytes k(kKeyBytes);
    for (auto& b : k.span()) b = 0x42;
    return k;
  }();
  return key;
}

}  // namespace

int fuzzParseMetadata(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const VaultMetadata meta = parseMetadata(bytes);
    metadataMacValid(bytes, fuzzKey());
    // The expected id and epoch come from the input itself, so those two comparisons pass and the
    // MAC decides.
    authenticateMetadata(bytes, meta.vaultId, meta.keyEpoch, fuzzKey());
  } catch (const Error&) {}
  return 0;
}

int fuzzParsePvf(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = peekPvfHeader(bytes);
  if (!header) return 0;
  const int fd = ::memfd_create("pvf-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  UniqueFd owned(fd);
  // A short write would leave a truncated file, so the run is dropped.
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) return 0;
  try {
    // The reader is given the kind and file id that the input's own header declares.
    PvfReader reader = PvfReader::fromFd(std::move(owned), "fuzz", fuzzKey(), header->kind, header->fileId);
    reader.readRange(1, 70000);
    reader.verifyAll();
  } catch (const Error&) {}
  return 0;
}

int fuzzRecoveryCode(const std::uint8_t* data, std::size_t size) {
  try {
    canonicalRecoveryCode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {}
  return 0;
}

}  // namespace nla
