// Mutations of photos and clips written by real tools, and of hand-built
// boxes, through the readers' fuzz entries: never a crash (this test also
// runs under AddressSanitizer and UBSan).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <random>

#include "import/import_fuzz_entry.h"
#include "import/testkit/import_test_media.h"
#include "support/byte_mutations.h"

namespace orlimar {
namespace {

template<typename Entry>
void replay(const QByteArray& seed, Entry entry, int rounds, unsigned salt) {
  std::mt19937 rng(salt);
  QByteArray current = seed;
  for (int i = 0; i < rounds; ++i) {
    // Every few rounds mutations pile up on each other; then start again.
    current = i % 8 == 0 ? testsupport::mutateBytes(seed, rng) : testsupport::mutateBytes(current, rng);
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
