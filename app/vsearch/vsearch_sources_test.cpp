/*
 * Exercises visual search from end to end: picking which bytes of a vault item go to the image
 * model, recognising image headers, turning query text into vectors, ordering the steps that
 * enable text search, and finding neighbours in the native index. Fakes stand in for the vault
 * and, mostly, the tokenizer, while small ONNX models give vectors the tests can recompute by
 * hand. Tests that use native code initialise the process-wide NativeLib if no earlier test has,
 * so each can run alone.
 */
#include "engine/testkit/encoded_image.h"
#include "engine/testkit/testing.h"
#include "support/wait_until.h"
#include "l10n/app_localizations.h"
#include "testkit/vsearch_test_models.h"
#include "vault/bridge/native_lib.h"
#include "vault/media/testkit/media_test_support.h"
#include "vault/testkit/test_vault.h"
#include "vsearch/embedder.h"
#include "vsearch/index_image_reader.h"
#include "vsearch/text_embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace orlimar {
namespace {

using vsearchtest::expectNear;

// Passes on exactly the type that result() returns. A failed future throws from result(), which is
// what lets the EXPECT_THROW checks below wrap an await.
template<typename T>
decltype(auto) await(const engine::Future<T>& f) {
  testsupport::waitUntil([&] { return f.isFinished(); });
  return f.result();
}

// --- Index image source -------------------------------------------------------------------------

class CatalogVault : public testing::TestVault {
 public:
  // Catalog entries, kept apart from the stored bytes so that an item can be listed without having
  // content.
  std::map<QString, VaultItem> items;

  // The size is catalog metadata and need not match the bytes: "FULL" is four bytes long whatever
  // size is declared. That lets a test reach size limits without large buffers. Empty bytes leave
  // no content entry.
  void add(const QString& id, const QString& name, uint64_t size, QByteArray bytes = {}, bool folder = false) {
    VaultItem item;
    item.id = id;
    item.name = name;
    item.size = size;
    item.isFolder = folder;
    items[id] = item;
    if (!bytes.isEmpty()) content[id] = bytes;
  }
  // Unknown ids are left out instead of failing, so asking for a lone missing id gives an empty
  // vector. The result keeps the order of the request.
  engine::Future<std::vector<VaultItem>> getManyVisible(const std::vector<QString>& ids, uint8_t mode) override {
    calls.push_back(QStringLiteral("getManyVisible"));
    EXPECT_EQ(mode, 1);  // hidden items count too
    std::vector<VaultItem> out;
    for (const QString& id : ids)
      if (items.count(id)) out.push_back(items.at(id));
    return engine::makeReadyFuture(std::move(out));
  }
};

// Each item isolates one rule. The two JPEGs have both a preview and full bytes and differ in
// declared size: at 600 KiB the preview is used, at 300 KiB the full file. The GIF is 5 MiB and
// has a preview too, yet its full bytes are expected.
TEST(IndexImageTest, EachKindOfItemIsEmbeddedFromTheRightBytes) {
  auto vault = std::make_shared<CatalogVault>();
  const QByteArray jpegHead = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(100, 'j');
  vault->add("pdf-thumb", "a.pdf", 5000, "pdf");
  vault->thumbnails["pdf-thumb"] = "THUMB";
  vault->add("big-jpeg", "b.jpg", 600 * 1024, "FULL");
  vault->previews["big-jpeg"] = "PREVIEW";
  vault->add("small-jpeg", "c.JPG", 300 * 1024, "FULL");
  vault->previews["small-jpeg"] = "PREVIEW";
  vault->add("gif", "d.gif", 5 << 20, "FULL");
  vault->previews["gif"] = "PREVIEW";
  vault->add("empty-preview", "e.png", 900 * 1024, "FULL");
  vault->previews["empty-preview"] = "";
  // The extension says nothing here, so the item can only qualify through its first bytes, FF D8
  // FF. The zip below takes the same route and is turned down.
  vault->add("raw-jpeg", "scan.dat", 2000, jpegHead);
  vault->add("zip", "f.zip", 2000, QByteArray("PK\x03\x04", 4) + QByteArray(60, 'z'));
  vault->add("folder", "g", 0, {}, true);
  vault->add("secret", "h.PVSECRET", 10, "s");
  vault->add("wbmp", "i.wbmp", 10, "W");

  // No value means there is nothing to embed, which differs from the IndexImagePending exception
  // in the next test. The id "gone" was not added to the vault, so it covers a failed lookup.
  const std::vector<std::pair<QString, std::optional<QByteArray>>> cases = {
      {"pdf-thumb", "THUMB"},    {"big-jpeg", "PREVIEW"}, {"small-jpeg", "FULL"}, {"gif", "FULL"},
      {"empty-preview", "FULL"}, {"raw-jpeg", jpegHead},  {"zip", std::nullopt},  {"folder", std::nullopt},
      {"secret", std::nullopt},  {"gone", std::nullopt},  {"wbmp", "W"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id.toStdString());
    EXPECT_EQ(await(readIndexImage(vault, id)), expected);
  }
}

// Without a thumbnail these kinds throw IndexImagePending instead of returning no value, so a
// caller can tell "not yet" from "nothing to embed". The PDF in the previous test had its
// thumbnail and returned it.
TEST(IndexImageTest, ItemsAwaitingAThumbnailAndFailingReads) {
  auto vault = std::make_shared<CatalogVault>();
  vault->add("video", "clip.mov", 10, "v");
  vault->add("text", "notes.txt", 10, "t");
  vault->add("pdf", "doc.pdf", 10, "p");
  for (const char* id : {"video", "text", "pdf"}) EXPECT_THROW(await(readIndexImage(vault, id)), IndexImagePending);

  // A preview read that fails falls back to the full image; a full read that fails propagates.
  vault->add("photo", "p.jpg", 2 << 20, "FULL");
  // At 2 MiB the photo is above the size that chose the preview earlier, so the failing preview
  // read comes first and the full bytes are the fallback.
  vault->previewReadsFail = true;
  EXPECT_EQ(await(readIndexImage(vault, "photo")), QByteArray("FULL"));
  // Preview reads still fail at this point, so neither source is left and the error must reach the
  // caller.
  vault->unreadable.insert("photo");
  EXPECT_THROW(await(readIndexImage(vault, "photo")), std::exception);
}

// Headers containing zero bytes need an explicit length, because QByteArray would otherwise stop
// at the first zero: "II\x2A\x00" would shrink to three bytes. The ftyp literals are split after
// \x18 because "f" is a hex digit and would be read as part of the escape. RIFF and ftyp
// containers are told apart by bytes 8 to 11, so WEBP passes and WAVE does not.
TEST(IndexImageTest, RasterSignatures) {
  const std::vector<std::pair<QByteArray, bool>> cases = {
      {QByteArray("\xFF\xD8\xFF", 3), true},
      {QByteArray("\xFF\xD8", 2), false},
      {QByteArray("\x89PNG\r\n\x1A\n"), true},
      {QByteArray("GIF89a"), true},
      {QByteArray("GIF88a"), false},
      {QByteArray("BM"), true},
      {QByteArray("II\x2A\x00", 4), true},
      {QByteArray("MM\x00\x2A", 4), true},
      {QByteArray("\x00\x00\x01\x00", 4), true},
      {QByteArray("RIFF\x10\x00\x00\x00WEBP", 12), true},
      {QByteArray("RIFF\x10\x00\x00\x00WAVE", 12), false},
      {QByteArray("\x00\x00\x00\x18"
                  "ftypheic",
                  12),
       true},
      {QByteArray("\x00\x00\x00\x18"
                  "ftypavis",
                  12),
       true},
      {QByteArray("\x00\x00\x00\x18"
                  "ftypmp42",
                  12),
       false},
      {QByteArray("\x00\x00\x00\x18"
                  "ftyphei",
                  11),
       false},  // shorter than 12 bytes
      {QByteArray(), false},
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(rasterHeader(head), expected) << head.toHex().toStdString();
}

TEST(IndexImageTest, HeifPhotosAreDecodedForTheModel) {
  if (!testing::heicEncoderAvailable()) GTEST_SKIP() << "no HEVC encoder in libheif";
  const auto pixels = preprocessImage(testing::makeHeic(300, 200, QColor(200, 100, 50), std::nullopt));
  // The output is planar, one 224 × 224 plane per colour: 50,176 floats each, 150,528 in all.
  // Index n / 2 is 25,088, the start of row 112.
  const size_t n = 224 * 224;
  ASSERT_EQ(pixels.size(), 3 * n);
  // Lossy: within a few levels of the flat colour.
  EXPECT_NEAR(pixels[n / 2] * 127.5 + 127.5, 200, 6);
  // Adding n moves from the red plane to the green one. Multiplying by 127.5 and adding 127.5
  // undoes the scaling to -1..1, where a level of 200 is stored as about 0.569.
  EXPECT_NEAR(pixels[n + n / 2] * 127.5 + 127.5, 100, 6);
  EXPECT_NEAR(pixels[2 * n + n / 2] * 127.5 + 127.5, 50, 6);
}

// --- Text embedding and search over the native index -----------------------------------------

// Token ids: each character's code modulo the tiny model's 1000 rows.
class CharTokenizer final : public QueryTokenizer {
 public:
  // Works on UTF-16 units, so "cat" gives 99, 97, 116 and "猫" (29483) gives 483. Empty text still
  // yields the single id 0, so the model gets at least one token.
  engine::Future<std::vector<int32_t>> tokenize(const QString& text) override {
    ++calls;
    std::vector<int32_t> ids;
    for (QChar c : text) ids.push_back(int32_t(c.unicode() % 1000));
    if (ids.empty()) ids.push_back(0);
    return engine::makeReadyFuture(std::move(ids));
  }
  // Does nothing, so the fake stays usable whatever its owner disposes.
  void dispose() override {}
  bool isDisposed() const override { return false; }
  int calls = 0;
};

// Recomputes what the tiny text model should return: the mean of the rows of the token ids, scaled
// to unit length. The modulo and the empty-text case must match CharTokenizer, or the comparisons
// fail for reasons unrelated to the embedder.
std::vector<float> expectedTextVector(const QString& text) {
  std::vector<float> sum(768, 0.0f);
  int n = 0;
  for (QChar c : text) {
    const auto row = vsearchtest::textRow(c.unicode() % 1000);
    for (size_t k = 0; k < 768; ++k) sum[k] += row[k];
    ++n;
  }
  // The comma sets both values under one condition; n must become 1 or the division below would be
  // by zero.
  if (n == 0) sum = vsearchtest::textRow(0), n = 1;
  for (float& x : sum) x /= float(n);
  return l2normalize(sum);
}

TEST(TextQueryTest, PromptVariantsAndCjk) {
  // The order matters to this comparison: the prompts come first and the trimmed query last. Text
  // with CJK characters, Hangul included, is not put into the English prompts, and a blank query
  // gives one empty string.
  EXPECT_EQ(promptVariants(QStringLiteral("  cat ")), (QStringList{"a photo of cat", "a picture of cat", "cat"}));
  EXPECT_EQ(promptVariants(QStringLiteral("猫")), QStringList{QStringLiteral("猫")});
  EXPECT_EQ(promptVariants(QStringLiteral("고양이")), QStringList{QStringLiteral("고양이")});
  EXPECT_EQ(promptVariants(QStringLiteral("   ")), QStringList{QString()});
  EXPECT_TRUE(containsCjk(QStringLiteral("photo \uFF11")));  // a full-width digit
  // Being outside ASCII is not enough to count as CJK.
  EXPECT_FALSE(containsCjk(QStringLiteral("Straße")));
}

TEST(TextQueryTest, DownloadLabel) {
  // Must stay alive as long as texts, which refers into it.
  const auto owned = AppLocalizations::forLanguage(QStringLiteral("en"));
  const AppLocalizations& texts = *owned;
  // An unknown total leaves out the percentage instead of dividing by zero.
  EXPECT_EQ(textSearchDownloadLabel(texts, 10, 0), QStringLiteral("Downloading text-search model"));
  EXPECT_EQ(textSearchDownloadLabel(texts, 42, 100), QStringLiteral("Downloading text-search model · 42%"));
  // 5 of 1000 is 0.5 %, shown as 1 %; below, 150 of 100 is capped at 100 %.
  EXPECT_EQ(textSearchDownloadLabel(texts, 5, 1000), QStringLiteral("Downloading text-search model · 1%"));
  EXPECT_EQ(textSearchDownloadLabel(texts, 150, 100), QStringLiteral("Downloading text-search model · 100%"));
}

TEST(TextQueryTest, QueriesAreEmbeddedAsTheNormalisedSumOfTheirVariants) {
  auto tokenizer = std::make_shared<CharTokenizer>();
  auto embedder = TextEmbedder::fromModelBytes(vsearchtest::modelBytes("text.onnx"), tokenizer);
  expectNear(await(embedder->embed(QStringLiteral("cat"))), expectedTextVector(QStringLiteral("cat")));

  // Each variant is normalised before it is added, so all three weigh the same although "a photo
  // of cat" has 14 tokens and "cat" has 3. The sum is then normalised again.
  std::vector<float> sum(768, 0.0f);
  for (const char* v : {"a photo of cat", "a picture of cat", "cat"}) {
    const auto e = expectedTextVector(QString::fromUtf8(v));
    for (size_t k = 0; k < 768; ++k) sum[k] += e[k];
  }
  expectNear(await(embedder->embedQuery(QStringLiteral(" cat "))), l2normalize(sum));
  // A CJK query has a single variant, so its query vector equals its plain embedding.
  expectNear(await(embedder->embedQuery(QStringLiteral("猫"))), expectedTextVector(QStringLiteral("猫")));

  embedder->dispose();
  EXPECT_THROW(await(embedder->embed(QStringLiteral("cat"))), VisualSearchStateError);
}

TEST(TextQueryTest, TheSharedNativeTokenizerFeedsTheTextModel) {
  if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
  QTemporaryDir dir;
  const QString file = dir.path() + QStringLiteral("/tokenizer.json");
  QFile out(file);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  // The one merge joins "a" and "b" into "ab". With no post-processor no special tokens are added,
  // so "abc" becomes exactly 8 and 7.
  out.write(R"({"model": {"type": "BPE", "vocab": {"a": 5, "b": 6, "c": 7, "ab": 8}, "merges": ["a b"]},
               "post_processor": null, "padding": null, "truncation": null})");
  // Flushes the buffered text to disk before the tokenizer file is loaded.
  out.close();

  // Both loads start before either is awaited, so overlapping requests must end up with the same
  // instance, not just later ones.
  auto first = loadTokenizer(file);
  auto second = loadTokenizer(file);
  const auto tokenizer = await(first);
  EXPECT_EQ(await(second), tokenizer);
  auto embedder = TextEmbedder::fromModelBytes(vsearchtest::modelBytes("text.onnx"), tokenizer);
  // "abc" → ids 8 and 7: the mean of those two rows.
  std::vector<float> mean(768);
  const auto r8 = vsearchtest::textRow(8), r7 = vsearchtest::textRow(7);
  for (size_t k = 0; k < 768; ++k) mean[k] = (r8[k] + r7[k]) / 2;
  expectNear(await(embedder->embed(QStringLiteral("abc"))), l2normalize(mean));

  // The release may finish after this call returns, hence the wait. The test still holds the old
  // pointer, so its address cannot be reused and the inequality below does prove a fresh load.
  disposeTokenizerCache();
  ASSERT_TRUE(testsupport::waitUntil([&] { return tokenizer->isDisposed(); }));
  EXPECT_NE(await(loadTokenizer(file)), tokenizer);
  disposeTokenizerCache();
  EXPECT_THROW(await(loadTokenizer(dir.path() + QStringLiteral("/missing.json"))), std::exception);
}

TEST(TextQueryTest, EnablingPreparesTheIndexWhileDownloadingAndLoadsTheModelAfterBoth) {
  std::vector<std::string> steps;
  engine::Promise<void> visual, download;
  // The arguments are the download, the text model load and the index preparation, in that order,
  // yet the preparation must start first. Both it and the download have started by the time the
  // call returns.
  auto done = coordinateTextSearchEnable(
      [&] {
        steps.push_back("download");
        return download.future();
      },
      [&] {
        steps.push_back("text");
        return engine::makeReadyFuture();
      },
      [&] {
        steps.push_back("visual");
        return visual.future();
      });
  EXPECT_EQ(steps, (std::vector<std::string>{"visual", "download"}));
  download.setValue();
  // Lets continuations of the finished download run, so a text load that started too early would
  // show up in steps.
  engine::testkit::pumpEvents();
  EXPECT_EQ(steps.size(), 2u);  // still waiting for the index
  visual.setValue();
  await(done);
  EXPECT_EQ(steps.back(), "text");

  // A failed download ends it at once, without loading the text model.
  steps.clear();
  // Left unfinished until after the check, so the failure can only arrive if the coordinator does
  // not wait for the index.
  engine::Promise<void> slowVisual;
  auto failed = coordinateTextSearchEnable(
      [] { return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("offline"))); },
      [&] {
        steps.push_back("text");
        return engine::makeReadyFuture();
      },
      [&] { return slowVisual.future(); });
  EXPECT_THROW(await(failed), std::runtime_error);
  EXPECT_TRUE(steps.empty());
  slowVisual.setValue();
}

// The stored vector for "dog" and the query for it come from the same embedQuery path, so they
// match and must rank first. The second argument of search excludes ids, and the third, when set,
// limits the search to the given ids.
TEST(TextQueryTest, TheNativeIndexFindsTheItemClosestToAQuery) {
  if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
  auto tokenizer = std::make_shared<CharTokenizer>();
  auto embedder = TextEmbedder::fromModelBytes(vsearchtest::modelBytes("text.onnx"), tokenizer);
  auto image = ImageEmbedder::fromModelBytes(vsearchtest::modelBytes("vision.onnx"));
  auto index = await(VisualIndex::newInstance());
  // Items described by what their embedding stands for.
  for (const char* word : {"cat", "dog", "bicycle", "mountain"})
    await(index->upsert(QString::fromUtf8(word), await(embedder->embedQuery(QString::fromUtf8(word)))));
  const auto red = image->embedPixels(preprocessImage(engine::testkit::encodedImage(64, 64, "png", Qt::red)));
  await(index->upsert(QStringLiteral("red-photo"), red));

  auto hits = await(index->search(await(embedder->embedQuery(QStringLiteral("dog"))), {}, std::nullopt));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, QStringLiteral("dog"));
  hits =
      await(index->search(await(embedder->embedQuery(QStringLiteral("dog"))), {QStringLiteral("dog")}, std::nullopt));
  EXPECT_NE(hits.front().id, QStringLiteral("dog"));
  // Another size and format gives different bytes but the same colour. Limiting the search to two
  // of the five stored items explains the exact hit count.
  const auto redAgain = image->embedPixels(preprocessImage(engine::testkit::encodedImage(32, 80, "jpg", Qt::red)));
  hits = await(index->search(redAgain, {}, std::vector<QString>{QStringLiteral("red-photo"), QStringLiteral("cat")}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits.front().id, QStringLiteral("red-photo"));
  index->dispose();
}

}  // namespace
}  // namespace orlimar
