// Mutations of photos and clips written by real tools, and of hand-built
// boxes, through the readers' fuzz entries: never a crash (this test also
// runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <array>
#include <random>

#include "import/import_fuzz_entry.h"
#include "import/testkit/import_test_media.h"

namespace orlimar {
namespace {

QByteArray mutate(const QByteArray& seed, std::mt19937& rng) {
  QByteArray b = seed;
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      for (int k = 0, m = 1 + int(rng() % 4); k < m && !b.isEmpty(); ++k) b[rng() % b.size()] ^= char(1 + rng() % 255);
      break;
    case 1:
      b.resize(qsizetype(rng() % (b.size() + 1)));
      break;
    case 2:  // a size, count or offset set to an extreme
      if (b.size() >= 4) {
        const qsizetype at = qsizetype(rng() % (b.size() - 3));
        const quint32 v = std::array<quint32, 6>{0, 1, 8, 0x7FFFFFFF, 0xFFFFFFF8, 0xFFFFFFFF}[rng() % 6];
        b.replace(at, 4, testing::be32(v));
      }
      break;
    case 3:  // a slice repeated (nested or duplicated structures)
      if (!b.isEmpty()) {
        const qsizetype from = qsizetype(rng() % b.size());
        b.insert(qsizetype(rng() % b.size()), b.mid(from, qsizetype(rng() % 256)));
      }
      break;
    default:
      for (int k = 0, m = 1 + int(rng() % 64); k < m; ++k) b.append(char(rng()));
  }
  return b;
}

template<typename Entry>
void replay(const QByteArray& seed, Entry entry, int rounds, unsigned salt) {
  std::mt19937 rng(salt);
  QByteArray current = seed;
  for (int i = 0; i < rounds; ++i) {
    // Every few rounds mutations pile up on each other; then start again.
    current = i % 8 == 0 ? mutate(seed, rng) : mutate(current, rng);
    entry(reinterpret_cast<const std::uint8_t*>(current.constData()), std::size_t(current.size()));
  }
}

TEST(ImportFuzz, PhotoReadersSurviveMutatedPhotos) {
  QTemporaryDir dir;
  const QStringList tags{"-DateTimeOriginal=2021:05:04 10:20:30",
                         "-OffsetTimeOriginal=+02:00",
                         "-GPSLatitude=48.856667",
                         "-GPSLatitudeRef=N",
                         "-GPSLongitude=2.352222",
                         "-GPSLongitudeRef=E",
                         "-XMP-exif:DateTimeOriginal=2021:05:04 10:20:30"};
  unsigned salt = 1;
  for (const char* name : {"p.jpg", "p.heic"}) {
    SCOPED_TRACE(name);
    const QString path = dir.filePath(QString::fromLatin1(name));
    ASSERT_TRUE(testing::makePhoto(path, tags));
    replay(testing::readFile(path), fuzzExifReader, 2500, salt++);
  }
}

TEST(ImportFuzz, BoxWalkerSurvivesMutatedMovies) {
  QTemporaryDir dir;
  const QString clip = dir.filePath(QStringLiteral("c.mov"));
  ASSERT_TRUE(testing::makeClip(clip, {"-metadata", "creation_time=2020-01-02T03:04:05Z", "-metadata",
                                       "location=+35.6895+139.6917/", "-movflags", "faststart"}));
  replay(testing::readFile(clip), fuzzBoxWalker, 2500, 7);
  const QByteArray built =
      testing::box("ftyp", "isom0000") +
      testing::box("moov", testing::mvhd(2082844801) + testing::box("udta", testing::locationText("+35+139/")) +
                               testing::locationKeyMeta("+48.8567+002.3522/"));
  replay(built, fuzzBoxWalker, 2500, 11);
  replay(built, fuzzExifReader, 500, 13);
}

}  // namespace
}  // namespace orlimar
