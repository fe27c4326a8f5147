// The folders of an open vault and its content files: items, kept originals,
// named blobs, thumbnails and previews, each written once as a PVF file under
// a fresh random id and never changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "storage/atomic_file.h"
#include "storage/pvf.h"

namespace nla {

struct VaultKeys;

// No lock: the descriptors are opened once by open() before the vault is
// shared between threads and stay as they are until the vault is destroyed;
// every file is written under a name nobody else uses.
class VaultFiles {
 public:
  // A content file written before its catalog op is committed.
  struct PreparedFile {
    int folderFd = -1;
    std::string fileId;
    std::uint64_t plainSize = 0;
    std::string sha256;
  };

  explicit VaultFiles(std::string vaultDir) : vaultDir_(std::move(vaultDir)) {}

  // Takes the vault folder, opens (making them again when a sync tool
  // dropped them) its four sub-folders and removes stale temporaries.
  void open(UniqueFd dirFd);

  const std::string& vaultDir() const noexcept { return vaultDir_; }
  int dirFd() const noexcept { return dirFd_.get(); }
  int objectsFd() const noexcept { return objectsFd_.get(); }
  int thumbsFd() const noexcept { return thumbsFd_.get(); }
  int previewsFd() const noexcept { return previewsFd_.get(); }
  int oplogFd() const noexcept { return oplogFd_.get(); }
  int folderFd(catalog::FileKind kind) const;
  // "<folder>/<id>.pvf": names a file in messages without the vault's path.
  std::string safeLabel(std::string_view folder, std::string_view fileId) const;

  PreparedFile writeContentFile(int folder, PvfKind kind, std::span<const std::uint8_t> plain,
                                const std::shared_ptr<const VaultKeys>& keys);
  void dropContentFile(const PreparedFile& file) noexcept;
  std::vector<std::uint8_t> readContentFile(catalog::FileKind folder, PvfKind kind, std::string_view fileId,
                                            std::uint64_t plainSize, std::uint64_t begin, std::uint64_t endExclusive,
                                            bool whole, const std::shared_ptr<const VaultKeys>& keys);
  // The item content file is here with the exact length of plainSize bytes encrypted.
  bool hasObjectFile(std::string_view fileId, std::uint64_t plainSize) const;
  // Removes files the log has made obsolete; failures are left for a later cleanup.
  void removeObsoleteFiles(const std::vector<catalog::FileRef>& files);

 private:
  const std::string vaultDir_;  // absolute
  UniqueFd dirFd_, objectsFd_, thumbsFd_, previewsFd_, oplogFd_;
};

struct FolderEntry {
  std::string name;
  std::uint64_t size = 0;
};
// Regular files of an open folder (links and sub-folders are left out).
std::vector<FolderEntry> listRegularFiles(int dirFd);
std::vector<std::string> regularFileNames(int dirFd);

// "<fileId>.pvf".
std::string pvfFileName(std::string_view fileId);
// The folder of a kind of data file: "objects", "thumbs" or "previews".
std::string_view dataFolderName(catalog::FileKind kind);

}  // namespace nla
