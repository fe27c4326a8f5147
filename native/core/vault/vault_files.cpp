/*
 * Keeps the descriptors of an open vault's folders, writes, reads and removes encrypted content
 * files through them, and maintains a local list of what this device wrote. VaultFiles::open comes
 * first, because the other operations work relative to the descriptors it sets. A write draws a
 * random id, passes through noteWrite into WriteRecord::note, and only then creates the file, so
 * an interruption can leave an entry without a file but not an unlisted file. Separately, a
 * background task clears stale temporaries from the three data folders and skips a folder whose
 * stored mark still matches.
 */
#include "vault/vault_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
constexpr std::string_view kSweptName = "swept";
// Ample for three marks: a folder name of at most 8 characters, four numbers of up to 20 digits
// with a space before each, and a newline make 93 bytes, so 279 in all.
constexpr std::size_t kSweptMaxSize = 4096;
// How long ago a folder's last change must be for its mark to be noted.
constexpr std::chrono::milliseconds kFineStampQuiet{100};
constexpr std::chrono::seconds kCoarseStampQuiet{10};
constexpr std::string_view kRecordName = "written";
constexpr std::size_t kRecordMaxSize = std::size_t{256} << 20;

// Must stay the exact inverse of parseEntry: epoch 3, folder "thumbs" and name "ab.pvf" give "3
// thumbs/ab.pvf" and a newline. Nothing is escaped, so a name holding a slash or a newline would
// not read back.
void appendEntry(std::string& out, std::uint32_t epoch, std::string_view folder, std::string_view name) {
  out += std::to_string(epoch);
  out += ' ';
  out += folder;
  out += '/';
  out += name;
  out += '\n';
}

// Takes one line without its newline and gives nullopt unless each part is well formed. The first
// space ends the epoch and the first slash ends the folder, so "3 thumbs/ab.pvf" splits into 3,
// "thumbs" and "ab.pvf".
std::optional<WriteRecord::Entry> parseEntry(std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::size_t slash = line.find('/');
  if (space == std::string_view::npos || slash == std::string_view::npos || slash < space) return std::nullopt;
  WriteRecord::Entry e;
  const std::string_view epoch = line.substr(0, space);
  // UINT32_MAX, 4294967295, has ten digits. Capping the length there keeps the sum below within 64
  // bits (9999999999 at most), so the range check after the loop sees the true value.
  if (epoch.empty() || epoch.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : epoch) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  e.epoch = static_cast<std::uint32_t>(v);
  e.folder = std::string(line.substr(space + 1, slash - space - 1));
  e.name = std::string(line.substr(slash + 1));
  // The name starts after the first slash; refusing a second one keeps an entry directly inside
  // its folder.
  if (e.name.empty() || e.name.find('/') != std::string::npos) return std::nullopt;
  if (e.folder != "objects" && e.folder != "thumbs" && e.folder != "previews" && e.folder != "oplog")
    return std::nullopt;
  return e;
}

UniqueFd openForAppend(int dirFd) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link.
  const int fd = ::openat(dirFd, kRecordName.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError("cannot open the record of written files", errno);
  return UniqueFd(fd);
}

// A data folder as the "swept" file notes it: a line of its name, device,
// inode and change time, and whether that change is old enough that a later
// one cannot share its time stamp (file systems stamp changes with a coarse
// clock; those that keep whole seconds only, with one of up to two seconds).
struct FolderMark {
  std::string line;
  bool quiet = false;
};

// Builds the text that identifies one state of a folder, such as "thumbs 2049 77 1700000000
// 5000000" and a newline. Replacing the folder or changing its entries alters the inode or the
// change time, and so the line. Gives nullopt when fstat fails, which makes the sweep list the
// folder.
std::optional<FolderMark> folderMark(int folderFd, std::string_view folder, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::fstat(folderFd, &st) != 0) return std::nullopt;
  FolderMark mark{std::string(folder)};
  for (const auto v : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_ctim.tv_sec), static_cast<std::uint64_t>(st.st_ctim.tv_nsec)}) {
    mark.line += ' ';
    mark.line += std::to_string(v);
  }
  mark.line += '\n';
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  // Zero nanoseconds are taken as a sign of whole-second stamps and need the longer wait. A change
  // 5 seconds ago is quiet with a stamp of 5000000 nanoseconds, but not with 0. A stamp in the
  // future gives a negative age and is never quiet.
  mark.quiet = now - changed > (st.st_ctim.tv_nsec == 0 ? kCoarseStampQuiet : kFineStampQuiet);
  return mark;
}

// The lines of the "swept" file ("" when it is missing or unreadable).
std::string readSweptFolders(int stateDirFd) {
  try {
    if (const auto bytes = readSmallFile(stateDirFd, kSweptName, kSweptMaxSize))
      return std::string(bytes->begin(), bytes->end());
  } catch (const Error&) {}
  return {};
}

// The span only views the text, which must outlive it.
std::span<const std::uint8_t> bytesOfText(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Duplicates the descriptor, so the caller keeps ownership of its own. A missing record leaves the
// entries empty, and lines parseEntry refuses are passed over.
void WriteRecord::attach(int stateDirFd) {
  std::lock_guard lock(mu_);
  const int dup = ::fcntl(stateDirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw IoError("cannot open the local state", errno);
  dir_ = UniqueFd(dup);
  atOpen_.clear();
  noted_.clear();
  if (const auto bytes = readSmallFile(dir_.get(), kRecordName, kRecordMaxSize)) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A line cut short by a crash has no newline and is left out.
    while (true) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) break;
      if (auto e = parseEntry(text.substr(0, end))) atOpen_.push_back(std::move(*e));
      text.remove_prefix(end + 1);
    }
  }
  append_ = openForAppend(dir_.get());
}

void WriteRecord::note(std::uint32_t epoch, std::string_view folder, std::string_view name) {
  std::string line;
  appendEntry(line, epoch, folder, name);
  std::lock_guard lock(mu_);
  // Without an append descriptor there is no record to keep, and the call succeeds without storing
  // anything.
  if (!append_) return;
  // One write() per line: a crash leaves whole lines and at most one cut one.
  std::string_view rest = line;
  // A write may take only part of the line or be interrupted by a signal; the loop goes on with
  // the remainder. The lock held meanwhile keeps lines of other threads from landing in between.
  while (!rest.empty()) {
    const ssize_t n = ::write(append_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("cannot record a written file", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reached only after the whole line was written, so a failed note is not carried over by
  // rewrite.
  noted_ += line;
}

// Holds the lock across both the replacement and the reopening, so no note can go to the old file
// in between and be lost.
void WriteRecord::rewrite(const std::vector<Entry>& keep) {
  std::lock_guard lock(mu_);
  if (!dir_) return;
  std::string text;
  for (const Entry& e : keep) appendEntry(text, e.epoch, e.folder, e.name);
  // Entries noted since attach() may be absent from `keep`, which can be based on the older list;
  // adding them here keeps a concurrent import's files on record.
  text += noted_;
  replaceAtomic(dir_.get(), kRecordName, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // The old descriptor still refers to the file that was replaced; appending through it would not
  // reach the new record.
  append_ = openForAppend(dir_.get());
}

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
  // The lock is held, so no writer of another process owns these
  // temporaries, and this one's are newer than the age.
  for (int fd : {dirFd_.get(), oplogFd_.get()}) removeStaleTemporaries(fd, kStaleTemporaryAge);
}

// The task uses this object's folder descriptors, so it must end before they close. It owns a
// duplicate of the state descriptor, which lets the caller close its own at once. If duplicating
// fails, the folders are still swept, but no marks are read or stored.
void VaultFiles::startStaleDataSweep(int stateDirFd) {
  awaitStaleDataSweep();
  const int dup = ::fcntl(stateDirFd, F_DUPFD_CLOEXEC, 0);
  dataSweep_ = std::async(std::launch::async, [this, state = UniqueFd(dup)] {
    try {
      const std::string noted = state ? readSweptFolders(state.get()) : std::string();
      std::string clean;  // the lines of this sweep's folders that hold no temporary
      for (const FileKind kind : {FileKind::Object, FileKind::Thumb, FileKind::Preview}) {
        const int fd = folderFd(kind);
        const std::optional<FolderMark> before = folderMark(fd, dataFolderName(kind), std::chrono::system_clock::now());
        // The newline put before both texts ties the match to the start of a line, and the one
        // ending the mark to its end; otherwise a stamp ending in 5 could match one ending in 50.
        if (before && ("\n" + noted).find("\n" + before->line) != std::string::npos) {
          clean += before->line;
          continue;
        }
        std::size_t left = 0;
        const std::size_t removed = removeStaleTemporaries(fd, kStaleTemporaryAge, &left);
        // Noted only when nothing changed in the folder while it was listed.
        if (removed == 0 && left == 0 && before && before->quiet) {
          // A second mark taken after listing shows whether an entry was added meanwhile. A folder
          // that had temporaries removed is not noted now, as the removal itself changed it; a
          // later sweep can do so.
          const auto after = folderMark(fd, dataFolderName(kind), std::chrono::system_clock::now());
          if (after && after->line == before->line) clean += before->line;
        }
      }
      if (state && clean != noted) replaceAtomic(state.get(), kSweptName, bytesOfText(clean));
    } catch (const std::exception&) {
      // Left for the next open.
    }
  });
}

// Uses wait() rather than get(), so the future stays valid and repeated calls are harmless.
void VaultFiles::awaitStaleDataSweep() noexcept {
  if (dataSweep_.valid()) dataSweep_.wait();
}

// Regular files of an open folder (links and sub-folders are left out).
std::vector<FolderEntry> listRegularFiles(int dirFd) {
  std::vector<FolderEntry> out;
  forEachEntry(dirFd, [&](std::string_view name) {
    struct stat st {};
    // fstatat needs a NUL-terminated name, so this relies on forEachEntry passing such views. An
    // entry that vanishes before the call is skipped.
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
  // Has to precede writePvf. If recording throws, no file is created.
  noteWrite(folder, file.fileId, keys->epoch);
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

// `begin` and `endExclusive` count only when `whole` is false. The id is parsed before it becomes
// part of a file name, and a malformed one raises DamagedError.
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

// Compares type and size only, without reading the content; a symbolic link counts as absent.
bool VaultFiles::hasObjectFile(std::string_view fileId, std::uint64_t plainSize) const {
  struct stat st {};
  if (::fstatat(objectsFd_.get(), pvfFileName(fileId).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == pvfCiphertextLength(plainSize);
}

void VaultFiles::removeObsoleteFiles(const std::vector<FileRef>& files) {
  for (const FileRef& f : files) {
    // The id becomes a file name to delete, so anything that is not a hex id is passed over.
    if (!isIdHex(f.id)) continue;
    try {
      removeFile(folderFd(f.kind), pvfFileName(f.id));
    } catch (...) {
      // Left for a later cleanup; an obsolete file harms nothing.
    }
  }
}

// Any descriptor other than those of thumbs and previews is recorded as "objects", so callers must
// pass one of the three data folders.
void VaultFiles::noteWrite(int folderFd, std::string_view fileId, std::uint32_t epoch) {
  std::string_view folder = "objects";
  if (folderFd == thumbsFd_.get())
    folder = "thumbs";
  else if (folderFd == previewsFd_.get())
    folder = "previews";
  record_.note(epoch, folder, pvfFileName(fileId));
}

}  // namespace nla
