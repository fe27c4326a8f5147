#include "vault/vault_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "storage/crypto.h"
#include "storage/errors.h"
#include "storage/fs.h"
#include "vault/vault_keys.h"

namespace nla {

using catalog::FileKind;
using catalog::FileRef;

namespace {

constexpr std::chrono::minutes kStaleTemporaryAge{10};

}  // namespace

std::string pvfFileName(std::string_view fileId) {
  std::string name(fileId);
  name += ".pvf";
  return name;
}

std::string_view dataFolderName(FileKind kind) {
  switch (kind) {
    case FileKind::Thumb:
      return "thumbs";
    case FileKind::Preview:
      return "previews";
    case FileKind::Object:
      break;
  }
  return "objects";
}

void VaultFiles::open(UniqueFd dirFd) {
  dirFd_ = std::move(dirFd);
  // Folder-sync tools may drop empty folders; make them again.
  objectsFd_ = openOrCreateDirAt(dirFd_.get(), "objects");
  thumbsFd_ = openOrCreateDirAt(dirFd_.get(), "thumbs");
  previewsFd_ = openOrCreateDirAt(dirFd_.get(), "previews");
  oplogFd_ = openOrCreateDirAt(dirFd_.get(), "oplog");
  // The lock is held, so no writer of this machine owns these temporaries.
  for (int fd : {dirFd_.get(), objectsFd_.get(), thumbsFd_.get(), previewsFd_.get(), oplogFd_.get()})
    removeStaleTemporaries(fd, kStaleTemporaryAge);
}

// Regular files of an open folder (links and sub-folders are left out).
std::vector<FolderEntry> listRegularFiles(int dirFd) {
  std::vector<FolderEntry> out;
  forEachEntry(dirFd, [&](std::string_view name) {
    struct stat st {};
    if (::fstatat(dirFd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    out.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
  });
  return out;
}

std::vector<std::string> regularFileNames(int dirFd) {
  std::vector<std::string> out;
  for (FolderEntry& e : listRegularFiles(dirFd)) out.push_back(std::move(e.name));
  return out;
}

std::string VaultFiles::safeLabel(std::string_view folder, std::string_view fileId) const {
  std::string label(folder);
  label += '/';
  label += pvfFileName(fileId);
  return label;
}

int VaultFiles::folderFd(FileKind kind) const {
  switch (kind) {
    case FileKind::Thumb:
      return thumbsFd_.get();
    case FileKind::Preview:
      return previewsFd_.get();
    case FileKind::Object:
      break;
  }
  return objectsFd_.get();
}

VaultFiles::PreparedFile VaultFiles::writeContentFile(int folder, PvfKind kind, std::span<const std::uint8_t> plain,
                                                      const std::shared_ptr<const VaultKeys>& keys) {
  const Id16 id = randomId16();
  PreparedFile file;
  file.folderFd = folder;
  file.fileId = toHex(id);
  const PvfWriter::Result r =
      writePvf(folder, pvfFileName(file.fileId), keys->fileMaster, kind, id, keys->epoch, plain);
  file.plainSize = r.plainSize;
  file.sha256 = r.sha256Hex;
  return file;
}

void VaultFiles::dropContentFile(const PreparedFile& file) noexcept {
  try {
    removeFile(file.folderFd, pvfFileName(file.fileId));
  } catch (...) {
    // Nothing refers to the file; a leftover only takes space.
  }
}

std::vector<std::uint8_t> VaultFiles::readContentFile(FileKind folder, PvfKind kind, std::string_view fileId,
                                                      std::uint64_t plainSize, std::uint64_t begin,
                                                      std::uint64_t endExclusive, bool whole,
                                                      const std::shared_ptr<const VaultKeys>& keys) {
  const auto id = parseIdHex(fileId);
  if (!id) throw DamagedError("catalog entry is damaged");
  const std::string name = pvfFileName(fileId);
  const PvfReader reader = PvfReader::open(folderFd(folder), name, safeLabel(dataFolderName(folder), fileId),
                                           keys->fileMaster, kind, *id, plainSize);
  return whole ? reader.readAll() : reader.readRange(begin, endExclusive);
}

bool VaultFiles::hasObjectFile(std::string_view fileId, std::uint64_t plainSize) const {
  struct stat st {};
  if (::fstatat(objectsFd_.get(), pvfFileName(fileId).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == pvfCiphertextLength(plainSize);
}

void VaultFiles::removeObsoleteFiles(const std::vector<FileRef>& files) {
  for (const FileRef& f : files) {
    if (!isIdHex(f.id)) continue;
    try {
      removeFile(folderFd(f.kind), pvfFileName(f.id));
    } catch (...) {
      // Left for a later cleanup; an obsolete file harms nothing.
    }
  }
}

}  // namespace nla
