/*
 * Makes and removes private temporary folders whose use is marked by a lock on the folder itself.
 * An owner takes the lock right after making the folder and keeps its descriptor open until
 * removal; the sweep tries for the same lock without waiting and deletes only what it gets. The
 * kernel drops the lock when a process ends, which is how folders left by a crash become free.
 * Both ways empty the folder through its descriptor first and then remove it by name.
 */
#include "engine/platform/private_temporaries.h"

#include "engine/platform/fd_io.h"
#include "engine/platform/paths.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar::engine {

namespace {

constexpr int kMakeAttempts = 8;

int openFolderNoFollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties the folder open as dir, entry by entry, never through a link.
bool emptyFolder(int dir) {
  // closedir() closes the descriptor given to fdopendir(), so the stream gets a duplicate and the
  // caller's dir, with any lock on it, stays open.
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    ::close(listing);
    return false;
  }
  // One failure does not stop the loop: the remaining entries are still removed and the answer is
  // false.
  bool all = true;
  while (const dirent* entry = ::readdir(stream)) {
    const char* name = entry->d_name;
    if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const UniqueFd inner(openFolderNoFollow(dir, name));
      // The checks run in order, since a folder can be removed only once it is empty.
      if (!inner.valid() || !emptyFolder(inner.get()) || ::unlinkat(dir, name, AT_REMOVEDIR) != 0) all = false;
    } else if (::unlinkat(dir, name, 0) != 0) {
      all = false;
    }
  }
  ::closedir(stream);
  return all;
}

}  // namespace

// The sweep knows folders by this list alone, so leftovers of a prefix missing here would stay
// forever.
QStringList OwnedTempFolder::prefixes() {
  return {QString::fromLatin1(kDragPrefix), QString::fromLatin1(kPastePrefix), QString::fromLatin1(kOpenPrefix),
          QString::fromLatin1(kCheckPrefix), QString::fromLatin1(kSyncPrefix)};
}

OwnedTempFolder::OwnedTempFolder(const QString& prefix) { make(Paths::current().privateTempDir(), prefix); }

OwnedTempFolder::OwnedTempFolder(const QString& root, const QString& prefix) { make(root, prefix); }

void OwnedTempFolder::make(const QString& root, const QString& prefix) {
  // A sweep of another process may take a folder in the instant between its making and its
  // lock; the folder is then gone or going, and another one is made.
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    // mkdtemp() writes the chosen letters over the X's, so name must be a writable buffer and
    // holds the real path afterwards.
    QByteArray name = QFile::encodeName(QDir(root).filePath(prefix + QStringLiteral("XXXXXX")));
    if (!::mkdtemp(name.data())) throw PathError("cannot make a private temporary folder");
    // Close-on-exec matters for the lock: a started program that inherited the descriptor could
    // keep the folder locked after this process is gone.
    UniqueFd dir(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // This may wait for a sweep that locked the folder first. Once that sweep has removed it, the
    // lock is granted on a folder without a name, which the link count below reveals.
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX) != 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(dir.get(), &held) != 0 || held.st_nlink == 0) continue;
    // The path must still lead to the very folder that is locked, so inode and device are
    // compared.
    if (::lstat(name.constData(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    path_ = QFile::decodeName(name);
    // Handing the descriptor over keeps the lock; on every continue above, UniqueFd closes it
    // instead.
    fd_ = dir.release();
    return;
  }
  throw PathError("cannot hold a private temporary folder");
}

OwnedTempFolder::~OwnedTempFolder() { remove(); }

void OwnedTempFolder::remove() {
  // Clearing fd_ first makes a second call, or the destructor after an explicit remove(), do
  // nothing.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  // Emptied through the held descriptor, then removed by name while still locked.
  emptyFolder(fd);
  ::rmdir(QFile::encodeName(path_).constData());
  ::close(fd);
}

QString OwnedTempFolder::filePath(const QString& name) const { return QDir(path_).filePath(name); }

bool removeTreeNoFollow(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // A path that does not exist counts as success, as nothing is left there.
  if (::lstat(native.constData(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(native.constData()) == 0;
  const UniqueFd dir(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  const bool emptied = emptyFolder(dir.get());
  return ::rmdir(native.constData()) == 0 && emptied;
}

void sweepUnheldTempFolders(const QString& root) {
  const QStringList owned = OwnedTempFolder::prefixes();
  const QFileInfoList entries =
      QDir(root).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    if (std::none_of(owned.begin(), owned.end(), [&](const QString& prefix) { return name.startsWith(prefix); }))
      continue;
    const QByteArray native = QFile::encodeName(entry.absoluteFilePath());
    const UniqueFd dir(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      // A file or a link of such a name was never made by a live folder.
      if (errno == ENOTDIR || errno == ELOOP) ::unlink(native.constData());
      continue;
    }
    // Held by a running process: its copies are in use.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The lock stays held until dir closes at the end of this pass, so another sweep skips the
    // folder meanwhile.
    emptyFolder(dir.get());
    ::rmdir(native.constData());
  }
}

}  // namespace orlimar::engine
