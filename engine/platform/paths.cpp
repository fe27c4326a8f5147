/*
 * Works out where the application keeps its files and makes the folders that must be closed to
 * other users. A Paths object is a set of strings fixed at construction; nothing is created on
 * disk until privateTempDir() or makePrivateFolder() is called. Both of these create first and
 * then inspect through an open descriptor, but they differ on a folder that already exists with a
 * wider mode: privateTempDir() throws, makePrivateFolder() tightens it. Paths::current() fills the
 * shared hook slot on first use and hands out copies.
 */
#include "engine/platform/paths.h"

#include "engine/platform/fd_io.h"
#include "engine/platform/package_info.h"
#include "engine/platform/platform_hooks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar::engine {

namespace {

constexpr char kPrivateDirName[] = "orlimar-private";

QString below(const QString& base, const QString& name) { return QDir::cleanPath(base + QLatin1Char('/') + name); }

// Empty when the variable is unset, relative or does not name an existing folder; privateTempDir()
// then falls back to the cache folder.
QString runtimeFolder() {
  const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir::isAbsolutePath(dir) || !QFileInfo(dir).isDir()) return {};
  return QDir::cleanPath(dir);
}

[[noreturn]] void fail(const QString& path, const QString& why) {
  // The two-argument arg() replaces both markers in one pass, so a "%2" inside the path itself is
  // not taken for a marker.
  throw PathError(QStringLiteral("private temporary folder %1: %2").arg(path, why).toStdString());
}

QMutex& currentMutex() {
  static QMutex mutex;
  return mutex;
}

}  // namespace

Paths::Paths() {
  const QString app = PackageInfo::current().appName;
  appSupport_ = below(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), app);
  caches_ = below(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation), app);
  config_ = below(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation), app);
  temporary_ = QDir::cleanPath(QDir::tempPath());
  documents_ = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  runtime_ = runtimeFolder();
}

Paths::Paths(const QString& root) {
  const QString base = QDir::cleanPath(root);
  appSupport_ = below(base, QStringLiteral("share/Orlimar"));
  caches_ = below(base, QStringLiteral("cache/Orlimar"));
  config_ = below(base, QStringLiteral("config/Orlimar"));
  temporary_ = below(base, QStringLiteral("tmp"));
  documents_ = below(base, QStringLiteral("Documents"));
  // Unlike the default constructor, this does not require the folder to exist; privateTempDir()
  // makes it when needed.
  runtime_ = below(base, QStringLiteral("runtime"));
}

QString Paths::applicationSupportDir() const { return appSupport_; }
QString Paths::cachesDir() const { return caches_; }
QString Paths::configDir() const { return config_; }
QString Paths::temporaryDir() const { return temporary_; }
QString Paths::documentsDir() const { return documents_; }

QString Paths::privateTempDir() const {
  const QString base = runtime_.isEmpty() ? caches_ : runtime_;
  const QString path = below(base, QLatin1String(kPrivateDirName));
  if (!QDir().mkpath(base)) fail(path, QStringLiteral("cannot create the parent folder"));

  const QByteArray native = QFile::encodeName(path);
  bool created = false;
  // Creating first and accepting EEXIST leaves no gap between a check and the creation; whatever
  // was already there is judged below.
  if (::mkdir(native.constData(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    fail(path, qt_error_string(errno));
  }

  // Open without following a link so that the checks below and the mode fix
  // apply to the very folder that is there, not to where a link points.
  const UniqueFd dir(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Kept because lstat() may overwrite errno. The link test comes before the ENOTDIR test, since
    // opening a link with O_DIRECTORY and O_NOFOLLOW can also fail with ENOTDIR.
    const int err = errno;
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) fail(path, QStringLiteral("is a symbolic link"));
    if (err == ENOTDIR) fail(path, QStringLiteral("is not a folder"));
    fail(path, qt_error_string(err));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) fail(path, qt_error_string(errno));
  if (!S_ISDIR(st.st_mode)) fail(path, QStringLiteral("is not a folder"));
  if (st.st_uid != ::geteuid()) fail(path, QStringLiteral("is owned by another user"));
  // A folder made just now may have lost bits to the umask; set it exactly.
  if (created && (st.st_mode & 07777) != 0700) {
    if (::fchmod(dir.get(), 0700) != 0) fail(path, qt_error_string(errno));
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  // The mask includes the setuid, setgid and sticky bits, so an existing folder with mode 02700 is
  // refused just like one with 0755.
  if ((st.st_mode & 07777) != 0700)
    fail(path, QStringLiteral("has mode %1, expected 700").arg(st.st_mode & 07777, 0, 8));
  return path;
}

bool makePrivateFolder(const QString& path) {
  const QString folder = QDir::cleanPath(path);
  const QString parent = QFileInfo(folder).path();
  // Recursion stops at the first parent that exists, or at the root, whose parent is itself. For
  // /a/b/c with only /a present, b is made before c, and /a keeps its mode.
  if (parent != folder && !QFileInfo(parent).isDir() && !makePrivateFolder(parent)) return false;

  const QByteArray native = QFile::encodeName(folder);
  bool created = false;
  if (::mkdir(native.constData(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return false;
  }
  const UniqueFd dir(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return QFileInfo(folder).isDir();  // a link to a folder: not ours to change
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return true;
  // A new folder may have lost bits to the umask; an old one may be open to others.
  const mode_t mode = st.st_mode & 07777;
  // An old folder with mode 0755 has group and other bits (055) and is tightened; one with 0500
  // has none and stays as it is.
  if (st.st_uid == ::geteuid() && (created ? mode != 0700 : (mode & 077) != 0)) ::fchmod(dir.get(), 0700);
  return true;
}

Paths Paths::current() {
  QMutexLocker lock(&currentMutex());
  auto& paths = platformHooks().paths;
  // The user's folders are looked up once, so later changes to the environment have no effect
  // while the slot stays filled.
  if (!paths) paths.emplace();
  return *paths;
}

}  // namespace orlimar::engine
