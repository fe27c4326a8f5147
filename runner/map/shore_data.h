#pragma once

// The detailed outlines of the offline map: the full-resolution shorelines,
// rivers and borders of Debian's GSHHG package, read from its binned netCDF
// files (/usr/share/gmt-gshhg/binned_{GSHHS,river,border}_f.nc).
//
// Each file cuts the world into 1° bins; a bin holds line segments whose
// points are 16-bit offsets from the bin's south-west corner (1/65535 of the
// bin's side). Only the small bin and segment tables are read when a file is
// opened; a bin's points are read when it is first drawn, and a bounded
// number of bins stay cached. Every table entry is checked against the
// file's own sizes before it is used. Thread-safe.

#include <QPolygonF>
#include <QString>

#include <memory>
#include <vector>

namespace orlimar::map {

enum class ShoreKind { Coast, River, Border };

class ShoreData {
 public:
  // Lines of one bin in world units (see map_render.h); empty when the bin
  // has none or its file is missing or damaged.
  using Lines = std::vector<QPolygonF>;

  // Opens the package's files in `folder`; missing files leave their kind
  // empty.
  explicit ShoreData(const QString& folder);
  ~ShoreData();

  // The process's data from the package's folder.
  static std::shared_ptr<const ShoreData> shared();

  bool has(ShoreKind kind) const;
  // The bin at column `col` (0 at 180° W, growing east) and row `row` (0 at
  // 90° N, growing south).
  std::shared_ptr<const Lines> lines(ShoreKind kind, int col, int row) const;

  static constexpr int kColumns = 360;
  static constexpr int kRows = 180;

 private:
  struct File;
  std::unique_ptr<File> files_[3];
};

}  // namespace orlimar::map
