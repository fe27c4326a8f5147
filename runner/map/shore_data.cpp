/*
 * Serves map outlines by one-degree bin from three netCDF files, one per kind. The constructor has
 * a File open and check each of them; lines() then turns a map column and row into the file's bin
 * index, answers from that file's cache or has readBin fetch the points, and evicts the bins
 * unused longest. Results are shared pointers, so a bin that a caller still holds outlives its
 * eviction. The caches change inside a const method, guarded by one mutex for the whole process.
 */
#include "map/shore_data.h"

#include "map/map_render.h"

#include <QFile>
#include <QHash>

#include <netcdf.h>

#include <list>
#include <mutex>

namespace orlimar::map {

namespace {

// The netCDF library is not thread-safe: every call into it holds this.
std::mutex& netcdfLock() {
  // A function-local static is built on first use, so the lock exists however early a ShoreData is
  // made.
  static std::mutex lock;
  return lock;
}

// Cached bins of one kind, bounded by their points (16 bytes each).
constexpr qint64 kCachePoints = 1'500'000;

// The weight of a bin in the cache: 1'500'000 points at 16 bytes come to about 24 MB for one kind.
// A bin without lines weighs 0.
qint64 pointsOf(const ShoreData::Lines& lines) {
  qint64 n = 0;
  for (const QPolygonF& line : lines) n += line.size();
  return n;
}

const char* fileName(ShoreKind kind) {
  switch (kind) {
    case ShoreKind::Coast:
      return "binned_GSHHS_f.nc";
    case ShoreKind::River:
      return "binned_river_f.nc";
    case ShoreKind::Border:
      return "binned_border_f.nc";
  }
  return "";
}

}  // namespace

// One open file with its tables and its own cache. Set kind before open(), which chooses the
// layout of the point counts by it.
struct ShoreData::File {
  int id = -1;
  ShoreKind kind = ShoreKind::Coast;
  int binMinutes = 0;
  int columns = 0, rows = 0;
  qint64 points = 0;
  std::vector<int> firstSegment;   // by bin
  std::vector<short> segments;     // by bin
  std::vector<int> segmentPoints;  // by segment
  std::vector<int> firstPoint;     // by segment
  int pointsVar = -1, latVar = -1;

  // order and cache hold the same bins, and cachedPoints is the sum of their pointsOf(); lines()
  // must change the three together.
  mutable std::list<int> order;  // bins, most recently used first
  mutable QHash<int, std::shared_ptr<const Lines>> cache;
  mutable qint64 cachedPoints = 0;

  ~File() {
    // This also closes a file that nc_open accepted but open() then refused.
    if (id >= 0) nc_close(id);
  }

  bool readScalar(const char* name, int& out) const {
    int var;
    return nc_inq_varid(id, name, &var) == NC_NOERR && nc_get_var_int(id, var, &out) == NC_NOERR;
  }
  template<typename T>
  bool readArray(const char* name, std::vector<T>& out, size_t count) const {
    int var, dims;
    size_t length = 0;
    // nc_inq_vardimid writes one id per dimension, so more than one would overrun dim. The length
    // must match as well, because nc_get_var_* fills the buffer without being told its size.
    if (nc_inq_varid(id, name, &var) != NC_NOERR || nc_inq_varndims(id, var, &dims) != NC_NOERR || dims != 1)
      return false;
    int dim;
    if (nc_inq_vardimid(id, var, &dim) != NC_NOERR || nc_inq_dimlen(id, dim, &length) != NC_NOERR || length != count)
      return false;
    out.resize(count);
    if constexpr (std::is_same_v<T, int>)
      return nc_get_var_int(id, var, out.data()) == NC_NOERR;
    else
      return nc_get_var_short(id, var, out.data()) == NC_NOERR;
  }

  bool open(const QString& path) {
    if (!QFile::exists(path) || nc_open(QFile::encodeName(path).constData(), NC_NOWRITE, &id) != NC_NOERR) {
      id = -1;
      return false;
    }
    int bins = 0, segmentCount = 0, pointCount = 0;
    if (!readScalar("Bin_size_in_minutes", binMinutes) || !readScalar("N_bins_in_360_longitude_range", columns) ||
        !readScalar("N_bins_in_180_degree_latitude_range", rows) || !readScalar("N_bins_in_file", bins) ||
        !readScalar("N_segments_in_file", segmentCount) || !readScalar("N_points_in_file", pointCount))
      return false;
    // The drawing works on 1° bins.
    if (binMinutes != 60 || columns != kColumns || rows != kRows || bins != columns * rows || segmentCount < 0 ||
        pointCount < 0)
      return false;
    points = pointCount;
    if (!readArray("Id_of_first_segment_in_a_bin", firstSegment, size_t(bins)) ||
        !readArray("N_segments_in_a_bin", segments, size_t(bins)) ||
        !readArray("Id_of_first_point_in_a_segment", firstPoint, size_t(segmentCount)))
      return false;
    if (kind == ShoreKind::Coast) {
      // Point count, level, exit and entry side packed in one integer.
      if (!readArray("Embedded_npts_levels_exit_entry_for_a_segment", segmentPoints, size_t(segmentCount)))
        return false;
      // The count sits above the low nine bits: 2860 is 5 * 512 + 300, so it gives 5 points.
      for (int& n : segmentPoints) n = int(unsigned(n) >> 9);
    } else {
      std::vector<short> counts;
      if (!readArray("N_points_for_a_segment", counts, size_t(segmentCount))) return false;
      segmentPoints.assign(counts.begin(), counts.end());
      // A count above 32767 arrives as a negative short: 40000 is read as -25536, and the mask
      // brings 40000 back.
      for (int& n : segmentPoints) n &= 0xFFFF;
    }
    for (int b = 0; b < bins; ++b) {
      // Checked once here so that readBin can index the segment tables directly. A bin with no
      // segments still needs a start within range.
      const qint64 first = firstSegment[size_t(b)], n = segments[size_t(b)];
      if (n < 0 || first < 0 || first + n > segmentCount) return false;
    }
    // The sum is taken in 64 bits, since two large ints could overflow and slip under the limit.
    for (int s = 0; s < segmentCount; ++s)
      if (firstPoint[size_t(s)] < 0 || qint64(firstPoint[size_t(s)]) + segmentPoints[size_t(s)] > points) return false;
    return nc_inq_varid(id, "Relative_longitude_from_SW_corner_of_bin", &pointsVar) == NC_NOERR &&
           nc_inq_varid(id, "Relative_latitude_from_SW_corner_of_bin", &latVar) == NC_NOERR;
  }

  // Reads one bin's lines; the caller holds the lock.
  Lines readBin(int bin) const {
    // Bin 361 is column 1 of row 1, so its south-west corner lies at 1° east and 88° north.
    Lines lines;
    // The files count columns from 0° east; the map from 180° west.
    const double west = (bin % columns) * 1.0, south = 90.0 - (bin / columns + 1) * 1.0;
    const int first = firstSegment[size_t(bin)], count = segments[size_t(bin)];
    std::vector<short> dx, dy;
    for (int s = first; s < first + count; ++s) {
      const size_t start = size_t(firstPoint[size_t(s)]), n = size_t(segmentPoints[size_t(s)]);
      // A single point makes no line.
      if (n < 2) continue;
      dx.resize(n);
      dy.resize(n);
      // One failed read gives up the whole bin rather than return part of it; lines() caches that
      // empty result like any other.
      if (nc_get_vara_short(id, pointsVar, &start, &n, dx.data()) != NC_NOERR ||
          nc_get_vara_short(id, latVar, &start, &n, dy.data()) != NC_NOERR)
        return {};
      QPolygonF line;
      line.reserve(qsizetype(n));
      for (size_t i = 0; i < n; ++i) {
        // The offsets are unsigned but read as short: 65535 arrives as -1, and the mask restores
        // it, giving 1.0, the far side of the bin.
        double lon = west + (dx[i] & 0xFFFF) / 65535.0;
        if (lon > 180) lon -= 360;
        line.append(toWorld(south + (dy[i] & 0xFFFF) / 65535.0, lon));
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }
};

ShoreData::ShoreData(const QString& folder) {
  for (const ShoreKind kind : {ShoreKind::Coast, ShoreKind::River, ShoreKind::Border}) {
    auto file = std::make_unique<File>();
    file->kind = kind;
    const std::lock_guard<std::mutex> hold(netcdfLock());
    // A refused file leaves its slot null, which has() and lines() take as no data.
    if (file->open(folder + QLatin1Char('/') + QLatin1String(fileName(kind)))) files_[int(kind)] = std::move(file);
  }
}

ShoreData::~ShoreData() {
  // Without the explicit resets, files_ would be destroyed after this body, when hold is already
  // released, and nc_close would run unlocked.
  const std::lock_guard<std::mutex> hold(netcdfLock());
  for (auto& file : files_) file.reset();
}

std::shared_ptr<const ShoreData> ShoreData::shared() {
  static std::once_flag once;
  static std::shared_ptr<const ShoreData> data;
  // Kept open to the end: the HDF5 library under netCDF shuts down before
  // static objects are destroyed, so the files are never closed at exit.
  std::call_once(once, [] {
    data = std::shared_ptr<const ShoreData>(new ShoreData(QStringLiteral("/usr/share/gmt-gshhg")),
                                            [](const ShoreData*) {});
  });
  return data;
}

bool ShoreData::has(ShoreKind kind) const { return files_[int(kind)] != nullptr; }

std::shared_ptr<const ShoreData::Lines> ShoreData::lines(ShoreKind kind, int col, int row) const {
  // The slots do not change between constructor and destructor, so this one can be read before the
  // lock is taken.
  const File* file = files_[int(kind)].get();
  if (!file || row < 0 || row >= kRows) return std::make_shared<const Lines>();
  // The remainder keeps the sign in C++, hence the second step: column -1 becomes 359, which is
  // file column (359 + 180) % 360 = 179. Columns wrap round the globe, rows do not.
  col = ((col % kColumns) + kColumns) % kColumns;
  // Map columns start at 180° W, the file's at 0°.
  const int bin = row * kColumns + (col + kColumns / 2) % kColumns;
  const std::lock_guard<std::mutex> hold(netcdfLock());
  if (const auto hit = file->cache.constFind(bin); hit != file->cache.constEnd()) {
    // Moving a hit to the front keeps the bin unused longest at the back, where eviction takes it.
    file->order.remove(bin);
    file->order.push_front(bin);
    return *hit;
  }
  auto read = std::make_shared<const Lines>(file->readBin(bin));
  file->cache.insert(bin, read);
  file->order.push_front(bin);
  file->cachedPoints += pointsOf(*read);
  // The newest bin stays even if it alone exceeds the limit.
  while (file->order.size() > 1 && file->cachedPoints > kCachePoints) {
    // take() hands over the removed pointer, so the points can still be counted before the bin is
    // let go.
    file->cachedPoints -= pointsOf(*file->cache.take(file->order.back()));
    file->order.pop_back();
  }
  return read;
}

}  // namespace orlimar::map
