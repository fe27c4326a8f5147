/*
 * Compares stat stamps of the metadata file and the oplog folder with those of the last look,
 * reading contents only when they differ. A newer epoch in the metadata latches; a newer log name
 * is reported once per folder change. The two oplog stamp methods go around a local write, one
 * before and one after.
 */
#include "vault/rebuild_watch.h"

#include <fcntl.h>

#include <string_view>

#include "storage/errors.h"
#include "storage/fs.h"
#include "storage/metadata.h"
#include "vault/oplog_file.h"

namespace nla {

RebuildWatch::Stamp RebuildWatch::stampOf(const struct stat& st) noexcept {
  constexpr std::int64_t kNs = 1'000'000'000;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

RebuildWatch::Sign RebuildWatch::look(int vaultDirFd, int oplogFd, const Id16& vaultId, std::uint32_t epoch) noexcept {
  if (newerMetadata_) return Sign::NewerMetadata;
  try {
    struct stat st {};
    const std::string metadataName(kMetadataFileName);
    if (::fstatat(vaultDirFd, metadataName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const auto stamp = stampOf(st);
      // An empty optional differs from every stamp, so the first look reads the file.
      if (stamp != metadata_) {
        if (auto bytes = readMetadataFile(vaultDirFd, false)) {
          try {
            const VaultMetadata disk = parseMetadata(*bytes);
            if (disk.vaultId == vaultId && disk.keyEpoch > epoch) {
              newerMetadata_ = true;
              return Sign::NewerMetadata;
            }
          } catch (const DamagedError&) {
            // Being replaced or damaged: looked at again when it changes.
          }
        }
        // Taken before the read, so a file replaced in between differs next time.
        metadata_ = stamp;
      }
    }

    if (::fstat(oplogFd, &st) == 0) {
      const auto stamp = stampOf(st);
      if (stamp != oplog_) {
        bool newer = false;
        forEachEntry(oplogFd, [&](std::string_view name) {
          const auto parsed = OplogName::parse(name);
          // Each name overwrites the flag, so the walk must end at the first hit: with epoch 1, a
          // name of epoch 2 returns false.
          newer = parsed && parsed->epoch > epoch;
          return !newer;
        });
        oplog_ = stamp;
        if (newer) return Sign::NewerLogFile;
      }
    }
  } catch (const std::exception&) {
    // Unreadable now; the next write looks again.
  }
  return Sign::None;
}

bool RebuildWatch::oplogUnchanged(int oplogFd) const noexcept {
  struct stat st {};
  return oplog_ && ::fstat(oplogFd, &st) == 0 && stampOf(st) == *oplog_;
}

// Call only if oplogUnchanged held before the write; otherwise another device's files would count
// as already seen.
void RebuildWatch::restampOplog(int oplogFd) noexcept {
  struct stat st {};
  if (::fstat(oplogFd, &st) == 0) oplog_ = stampOf(st);
}

}  // namespace nla
