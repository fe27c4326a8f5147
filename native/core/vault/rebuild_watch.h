// Notices, for the price of two stats per write, that another device sharing
// this folder has committed a rebuild of the vault under a newer key: its
// vault.pvlt names a newer key epoch, or log files of a newer key epoch have
// appeared in oplog/ (the rebuilt catalog, which the rebuild's announcement
// in the old log follows).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "storage/crypto.h"

namespace nla {

class RebuildWatch {
 public:
  enum class Sign { None, NewerMetadata, NewerLogFile };

  // What changed since the last look. Files are read only when their stat
  // changed: vault.pvlt is parsed (not authenticated, like the check of
  // pull), oplog/ is listed by name. A newer vault.pvlt is remembered;
  // newer log files are reported on every change of oplog/ while they are
  // there. Never throws: a folder that cannot be read shows nothing.
  Sign look(int vaultDirFd, int oplogFd, const Id16& vaultId, std::uint32_t epoch) noexcept;

  // Around this device's own file writes in oplog/: when nothing else had
  // changed the folder since the last look, the write itself needs no
  // listing at the next look.
  bool oplogUnchanged(int oplogFd) const noexcept;
  void restampOplog(int oplogFd) noexcept;

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const struct stat& st) noexcept;

  std::optional<Stamp> metadata_;
  std::optional<Stamp> oplog_;
  bool newerMetadata_ = false;
};

}  // namespace nla
