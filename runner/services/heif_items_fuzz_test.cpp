// Hostile HEIF files through the metadata item reader and rewrite: mutations
// of libheif's own files (Exif, XMP, a thumbnail and an alpha plane, so
// references and property links) and hand-made traps. Never a crash, never a
// read outside the bytes (this test also runs under AddressSanitizer and
// UBSan), and whatever the rewrite answers reads back with the same items.
#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <random>

#include "services/heif_items.h"
#include "support/byte_mutations.h"

namespace orlimar {
namespace {

// A small HEIC by libheif: noise, alpha when asked, an Exif and an XMP item
// and a thumbnail.
QByteArray libheifFile(bool alpha) {
  const int w = 32, h = 24;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                    &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  std::mt19937 rng(alpha ? 2 : 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < stride; ++x) plane[y * stride + x] = uint8_t(rng());
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(context, image, encoder, nullptr, &handle);
  heif_image_handle* thumbnail = nullptr;
  heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, 16, &thumbnail);
  const QByteArray exif = QByteArray("\0\0\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 18);
  heif_context_add_exif_metadata(context, handle, exif.constData(), int(exif.size()));
  const QByteArray xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  heif_context_add_XMP_metadata(context, handle, xmp.constData(), int(xmp.size()));
  QByteArray out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                       static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(data), qsizetype(size));
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(context, &writer, &out);
  if (thumbnail) heif_image_handle_release(thumbnail);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  return out;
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
  const QByteArray seeds[] = {libheifFile(false), libheifFile(true)};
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
  const QByteArray seed = libheifFile(false);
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
      QByteArray("\0\0\0\x01" "ftyp\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16),  // a size past the end
  };
  for (const QByteArray& trap : traps) {
    everyEntry(trap);
    EXPECT_FALSE(heifMetadataItems(trap));
  }
}

}  // namespace
}  // namespace orlimar
