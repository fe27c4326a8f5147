#pragma once

// The photos the viewer benchmarks open and the reference they are paired
// with: camera-like 12 MP JPEGs made as the sample kit makes them, the JPEGs
// of a folder, and djpeg decoding one at the viewer's display scale.

#include "../support/bench_support.h"
#include "../support/paired.h"

#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QSize>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orlimar::bench {

// Camera-like 12 MP JPEGs in `dir`: a few test patterns encoded by ffmpeg,
// each copy tagged with its own camera, date, place, owner and serial.
inline QStringList makePhotos(const QString& dir, int count) {
  const QStringList patterns{"testsrc2", "testsrc", "rgbtestsrc", "smptehdbars", "yuvtestsrc", "pal100bars"};
  const QStringList cities{"Paris 48.8566 2.3522", "Tokyo 35.6762 139.6503", "Munich 48.1351 11.5820"};
  for (int k = 0; k < patterns.size(); ++k)
    if (!runTool("ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", patterns[k] + "=s=4032x3024",
                  "-frames:v", "1", "-q:v", "3", dir + QStringLiteral("/pattern%1.jpg").arg(k)}))
      return {};
  QStringList files;
  for (int i = 0; i < count; ++i) {
    const QString f = dir + QStringLiteral("/IMG_%1.JPG").arg(i + 1, 4, 10, QChar('0'));
    QFile::copy(dir + QStringLiteral("/pattern%1.jpg").arg(i % patterns.size()), f);
    const QStringList c = cities[i % cities.size()].split(' ');
    if (!runTool("exiftool",
                 {"-q", "-overwrite_original", "-Make=Acme", "-Model=Acme X100", "-LensModel=Acme 24mm f/1.8",
                  QStringLiteral("-DateTimeOriginal=%1:%2:%3 10:15:30")
                      .arg(2015 + i % 11)
                      .arg(1 + i % 12, 2, 10, QChar('0'))
                      .arg(1 + i * 7 % 28, 2, 10, QChar('0')),
                  "-GPSLatitude=" + c[1], "-GPSLatitudeRef=N", "-GPSLongitude=" + c[2], "-GPSLongitudeRef=E",
                  QStringLiteral("-Orientation#=%1").arg(i % 5 == 0 ? 6 : 1), "-OwnerName=Jane Q Private",
                  "-Artist=Jane Q Private", QStringLiteral("-SerialNumber=SN-%1").arg(i), "-XMP:City=" + c[0],
                  "-IPTC:City=" + c[0], "-Comment=ORLIMAR-SAMPLE", f}))
      return {};
    files << f;
  }
  return files;
}

// Every JPEG under `dir`, sorted by path.
inline QStringList photosIn(const QString& dir) {
  QStringList files;
  QDirIterator it(dir, {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  files.sort();
  return files;
}

// djpeg decoding `file` at the smallest scale M/8 whose picture still covers
// its fit into `box`, as the viewer shows it.
inline Sample djpegAtDisplayScale(const QString& file, QSize box) {
  const QSize size = QImageReader(file).size();
  const double fit = std::min(double(box.width()) / size.width(), double(box.height()) / size.height());
  const int m = std::clamp(int(std::ceil(fit * 8 - 1e-9)), 1, 8);
  const auto s =
      bench::runChild({"djpeg", "-scale", std::to_string(m) + "/8", "-outfile", "/dev/null", file.toStdString()});
  if (!s) {
    std::fprintf(stderr, "djpeg failed on %s\n", qPrintable(file));
    std::exit(1);
  }
  return *s;
}

}  // namespace orlimar::bench
