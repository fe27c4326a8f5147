// The folders of an open vault and its content files: items, kept originals,
// named blobs, thumbnails and previews, each written once as a PVF file under
// a fresh random id and never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "storage/atomic_file.h"
#include "storage/pvf.h"

namespace nla {

struct VaultKeys;

// The files this device wrote into the vault folder, kept in a file of the
// per-vault local state ("written"): a data file is recorded before it is
// written, a log file once it is sealed. Data files that no log came to name
// (the leftovers of an interrupted import) can then be collected without ever
// touching a file of another device, and a log file of this device that went
// missing is noticed. Lines "<key epoch> <folder>/<name>"; appended during a
// session, rewritten at open. Its own lock is a leaf.
class WriteRecord {
 public:
  struct Entry {
    std::uint32_t epoch = 0;
    std::string folder;  // "objects", "thumbs", "previews" or "oplog"
    std::string name;
  };

  // Reads the record in the local-state folder stateDirFd (kept open).
  void attach(int stateDirFd);
  // What the record held at attach().
  const std::vector<Entry>& entriesAtOpen() const noexcept { return atOpen_; }
  // Appends one entry; IoError when it cannot be stored.
  void note(std::uint32_t epoch, std::string_view folder, std::string_view name);
  // Replaces the record by `keep` (and what was noted since attach()).
  void rewrite(const std::vector<Entry>& keep);

 private:
  std::mutex mu_;
  UniqueFd dir_;
  UniqueFd append_;
  std::vector<Entry> atOpen_;
  std::string noted_;  // lines appended since attach()
};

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
  // dropped them) its four sub-folders and removes the stale temporaries of
  // the folder and the log.
  void open(UniqueFd dirFd);
  // Starts removing the stale temporaries of the data folders on a thread of
  // its own: listing them takes long in a large vault, so it runs while the
  // log is merged. Only temporaries older than a writer ever keeps one are
  // removed, so the open's own writes are left alone. A folder that held no
  // temporary at an earlier sweep and has not changed since (its change time,
  // which every entry made, renamed or removed in it moves, noted in the
  // per-vault local state folder stateDirFd as "swept") is not listed again.
  void startStaleDataSweep(int stateDirFd);
  // Waits for that removal (close does, so that it is finished when the
  // vault is).
  void awaitStaleDataSweep() noexcept;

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

  // Records, before it is written, a data file this device writes into one
  // of the data folders (folderFd) under epoch. Without a record (no local
  // state) nothing is noted.
  void noteWrite(int folderFd, std::string_view fileId, std::uint32_t epoch);
  WriteRecord& record() noexcept { return record_; }

 private:
  const std::string vaultDir_;  // absolute
  UniqueFd dirFd_, objectsFd_, thumbsFd_, previewsFd_, oplogFd_;
  WriteRecord record_;
  std::future<void> dataSweep_;  // declared after the folders: ends before they close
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
