// Hostile HEIF files through the metadata item reader and rewrite: mutations
// of heif-enc's files with exiftool's Exif and XMP (a thumbnail and an alpha
// plane too, so references and property links) and hand-made traps. Never a crash, never a
// read outside the bytes (this test also runs under AddressSanitizer and
// UBSan), and whatever the rewrite answers reads back with the same items.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <random>

#include "services/heif_items.h"
#include "support/byte_mutations.h"

namespace orlimar {
namespace {

// A small HEIC by heif-enc, with alpha when asked and a thumbnail, and an
// Exif and an XMP item by exiftool (each in a process of its own, so the
// encoder's allocations stay out of this one); empty when a tool fails.
QByteArray toolFile(const QTemporaryDir& dir, bool alpha) {
  const QString png = dir.filePath(QStringLiteral("seed.png"));
  const QString heic = dir.filePath(QStringLiteral("seed.heic"));
  QImage picture(32, 24, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  std::mt19937 rng(alpha ? 2 : 1);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgba(rng() % 256, x * 8, y * 10, x * 8));
  if (!picture.save(png)) return {};
  const auto run = [](const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(60000) && p.exitCode() == 0;
  };
  if (!run(QStringLiteral("heif-enc"), {"-q", "60", "-t", "16", "-o", heic, png}) ||
      !run(QStringLiteral("exiftool"),
           {"-q", "-overwrite_original", "-Make=Acme", "-GPSLatitude=48.85", "-XMP-dc:Title=Harbour", heic}))
    return {};
  QFile file(heic);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry point over the bytes: the items read back from any rewrite
// are the ones the edit answered.
void everyEntry(const QByteArray& bytes) {
  const auto items = heifMetadataItems(bytes);
  const auto same = rewriteHeifMetadata(bytes, [](const HeifMetadataItem& item) { return item.data; });
  const auto grown = rewriteHeifMetadata(bytes, [](const HeifMetadataItem& item) -> std::optional<QByteArray> {
    if (item.type == "Exif") return std::nullopt;
    return item.data + QByteArray(300, 'x');
  });
  // (The rewrite reads every item; the reader only the metadata items.)
  EXPECT_TRUE(items || !same);
  if (!items || !same || !grown) return;
  const auto again = heifMetadataItems(*same);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), items->size());
  for (size_t i = 0; i < items->size(); ++i) EXPECT_EQ((*again)[i].data, (*items)[i].data);
  const auto changed = heifMetadataItems(*grown);
  ASSERT_TRUE(changed);
  for (const HeifMetadataItem& item : *changed) {
    EXPECT_NE(item.type, "Exif");
    EXPECT_TRUE(item.data.endsWith(QByteArray(300, 'x')));
  }
}

TEST(HeifItemsFuzz, MutatedFilesNeverCrashAndRewritesReadBack) {
  QTemporaryDir dir;
  const QByteArray seeds[] = {toolFile(dir, false), toolFile(dir, true)};
  unsigned salt = 1;
  for (const QByteArray& seed : seeds) {
    ASSERT_FALSE(seed.isEmpty());
    const auto items = heifMetadataItems(seed);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);  // Exif and XMP
    std::mt19937 rng(salt++);
    QByteArray current = seed;
    for (int i = 0; i < 2000; ++i) {
      current = i % 8 == 0 ? testsupport::mutateBytes(seed, rng) : testsupport::mutateBytes(current, rng);
      everyEntry(current);
    }
  }
}

TEST(HeifItemsFuzz, CutFilesAndTrapsAreRefused) {
  QTemporaryDir dir;
  const QByteArray seed = toolFile(dir, false);
  ASSERT_FALSE(seed.isEmpty());
  for (qsizetype cut = 0; cut < seed.size() - 1; cut += 5) {
    SCOPED_TRACE(cut);
    everyEntry(seed.left(cut));
    EXPECT_FALSE(rewriteHeifMetadata(seed.left(cut), [](const HeifMetadataItem& item) { return item.data; }));
  }
  const auto box = [](const QByteArray& type, const QByteArray& body) {
    QByteArray b(4, '\0');
    const quint32 size = quint32(8 + body.size());
    for (int i = 0; i < 4; ++i) b[i] = char(size >> (24 - 8 * i));
    return b + type + body;
  };
  const QByteArray traps[] = {
      seed + box("moov", QByteArray(8, '\0')),            // movie tracks
      seed + box("uuid", QByteArray(16, 'u') + "<xmp>"),  // a user box
      box("ftyp", "heic\0\0\0\0") + box("mdat", "x"),     // no meta box
      QByteArray("\0\0\0\x01"
                 "ftyp\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                 16),  // a size past the end
  };
  for (const QByteArray& trap : traps) {
    everyEntry(trap);
    EXPECT_FALSE(heifMetadataItems(trap));
  }
}

}  // namespace
}  // namespace orlimar
