/*
 * Works out the origin of a file on disk. The file name decides the route: photos and
 * TIFF-structured files go to the EXIF reader, videos to the movie header reader, and anything
 * else is not opened. metaOfFile opens the file and wraps it in a range reader for either route.
 * When no capture time comes back, originMetaForPath falls back to the modification time.
 */
#include "import/origin_meta.h"

#include "engine/async/run_on.h"
#include "import/media_origin_photo.h"
#include "engine/platform/fd_io.h"
#include "settings/settings.h"
#include "vault/media_kinds.h"

#include <QFileInfo>
#include <QSet>
#include <QThreadPool>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlimar {

namespace {

// Camera raws and scans in a TIFF structure: not shown as photos, but their
// EXIF block dates them all the same.
bool isTiffStructuredName(const QString& name) {
  static const QSet<QString> kExtensions{QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("dng"),
                                         QStringLiteral("cr2"), QStringLiteral("nef"),  QStringLiteral("nrw"),
                                         QStringLiteral("arw"), QStringLiteral("orf"),  QStringLiteral("rw2"),
                                         QStringLiteral("pef"), QStringLiteral("srw")};
  return kExtensions.contains(fileNameExtension(name));
}

// Ranges of an open file by pread: short only at the end of the file.
RangeReader fileReader(int fd) {
  // The reader borrows the descriptor, so it must not be used after the owner has closed it.
  return [fd](qint64 start, qint64 end) {
    QByteArray out;
    if (start < 0 || end <= start) return out;
    out.resize(qsizetype(end - start));
    qint64 got = 0;
    while (got < out.size()) {
      // pread may return fewer bytes than asked for, so the loop continues from what it has; a
      // signal before any data just repeats the call.
      const ssize_t n = ::pread(fd, out.data() + got, size_t(out.size() - got), off_t(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("read failed");
      if (n == 0) break;
      got += n;
    }
    out.truncate(qsizetype(got));
    return out;
  };
}

OriginMeta metaOfFile(const QString& path, bool image) {
  engine::UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  // Checked on the open descriptor, so the type and size belong to the very file being read.
  // Directories and devices give the nothing-known value.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const RangeReader read = fileReader(fd.get());
  const bool places = originPlacesWanted();
  return image ? progressiveExifMeta(read, qint64(st.st_size), places)
               : videoMetaFromReader(read, qint64(st.st_size), places);
}

}  // namespace

bool originPlacesWanted() { return currentGeoIndexEnabled(); }

OriginMeta exifMetaFromBytes(const QByteArray& bytes) { return exifOrigin(bytes, originPlacesWanted()).meta; }

OriginMeta originMetaForPath(const QString& path) {
  // Without a slash lastIndexOf gives -1, and the whole path is the name.
  const QString name = path.mid(path.lastIndexOf(u'/') + 1);
  OriginMeta meta;
  if (isImageFileName(name) || isTiffStructuredName(name))
    meta = metaOfFile(path, true);
  else if (isVideoFileName(name))
    meta = metaOfFile(path, false);
  // A place without a time passes this point and is kept; only timeMs is filled in below.
  if (meta.hasTime()) return meta;
  struct stat st {};
  // Seconds and nanoseconds combine to milliseconds: 12 s and 345000000 ns give 12345. A time
  // before 1970 is raised to 0, which means unknown.
  meta.timeMs = ::stat(QFile::encodeName(path).constData(), &st) == 0
                    ? std::max<qint64>(0, qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000)
                    : 0;
  return meta;
}

engine::Future<OriginMeta> originMetaForPathAsync(const QString& path) {
  // The path is captured by value because the caller's string may be gone when the pool runs the
  // task.
  return engine::runOn(*QThreadPool::globalInstance(), [path] { return originMetaForPath(path); });
}

}  // namespace orlimar
