#include "viewer/viewer_image_page.h"
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_badges.h"
#include "viewer/viewer_pages.h"
#include "viewer/testkit/viewer_test_support.h"

#include "engine/platform/scoped_override.h"
#include "engine/testkit/test_wait.h"
#include "l10n/texts.h"
#include "vault/sync_services.h"
#include "vault/media/image_decode.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

namespace orlimar {
namespace {

using testing::ViewerFixture;

TEST(ViewerPreviewDecode, TheTargetWidthAndWhenTheLentDecodeServes) {
  // The page's width in device pixels, held to 256 … 1600.
  EXPECT_EQ(viewerPreviewDecodeWidth(1280, 1), 1280);
  EXPECT_EQ(viewerPreviewDecodeWidth(1280, 2), 1600);
  EXPECT_EQ(viewerPreviewDecodeWidth(100, 1.5), 256);
  EXPECT_EQ(viewerPreviewDecodeWidth(700.4, 1.25), 876);

  const QByteArray preview(64, 'p');
  const QByteArray equalCopy(preview.constData(), preview.size());  // equal bytes, another buffer
  struct Case {
    const char* what;
    std::optional<MediaDisplaySource> lent;
    ViewerPreviewDecode expected;
  };
  const Case cases[] = {
      {"nothing lent", std::nullopt, {1200, false}},
      {"the same buffer, decoded wider", MediaDisplaySource{preview, MediaSourceKind::preview, 1400}, {1400, true}},
      {"the same buffer, exactly wide enough",
       MediaDisplaySource{preview, MediaSourceKind::preview, 1200},
       {1200, true}},
      {"the same buffer at full size",
       MediaDisplaySource{preview, MediaSourceKind::preview, std::nullopt},
       {std::nullopt, true}},
      {"the same buffer, too narrow: decoded again",
       MediaDisplaySource{preview, MediaSourceKind::preview, 800},
       {1200, false}},
      {"equal bytes in another buffer", MediaDisplaySource{equalCopy, MediaSourceKind::preview, 1400}, {1200, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(viewerPreviewDecode(preview, c.lent, 1200), c.expected) << c.what;
}

TEST(ViewerFailureCardText, WordedByTheErrorOfTheOriginal) {
  const auto card = [](auto error) { return viewerOriginalFailureCard(std::make_exception_ptr(error)); };
  const ViewerFailureCard offline = card(SyncNetworkPaused(SyncNetworkBlock::offline));
  EXPECT_EQ(offline.message, texts().syncNetworkOffline());
  EXPECT_EQ(offline.tone, VaultFeedbackTone::neutral);
  EXPECT_EQ(card(SyncNetworkPaused(SyncNetworkBlock::lowData)).message, texts().syncNetworkLowData());
  const ViewerFailureCard sync = card(ICloudSyncException(QStringLiteral("E1")));
  EXPECT_EQ(sync.message, texts().syncFailed());
  EXPECT_EQ(sync.tone, VaultFeedbackTone::error);
  for (const ViewerFailureCard& other :
       {card(std::runtime_error("read failed")), card(MediaActionRetired()), viewerOriginalFailureCard(nullptr)}) {
    EXPECT_EQ(other.message, texts().photoLoadFailed());
    EXPECT_EQ(other.tone, VaultFeedbackTone::error);
  }
}

// A PNG whose header claims 60000 × 60000 pixels: an image bomb.
QByteArray pngBomb() {
  QProcess python;
  python.start(
      QStringLiteral("python3"),
      {QStringLiteral("-c"), QStringLiteral("import struct,sys,zlib\n"
                                            "def chunk(t,d): return struct.pack('>I',len(d))+t+d+"
                                            "struct.pack('>I',zlib.crc32(t+d))\n"
                                            "ihdr=struct.pack('>IIBBBBB',60000,60000,8,2,0,0,0)\n"
                                            "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',ihdr)+"
                                            "chunk(b'IDAT',zlib.compress(b'\\0'*64))+chunk(b'IEND',b''))\n")});
  python.waitForFinished(30000);
  return python.readAllStandardOutput();
}

// The vault's damaged copy of a photo and a photo the decoder refuses each
// say what they are; neither asks to check sync or the connection.
TEST(ViewerFailureCardText, ADamagedCopyAndARefusedPhotoSayWhatTheyAre) {
  testing::RealVault real;
  const QStringList before = testing::vaultObjectFiles(real.vaultDir);
  QImage picture(64, 64, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "JPG");
  const QString id =
      testing::await(real.vault->importBytes({}, QStringLiteral("sea.jpg"), jpeg, 0, INT32_MIN, INT32_MIN, 2));
  ASSERT_TRUE(testing::damageNewObject(real.vaultDir, before));
  std::exception_ptr readFailure;
  try {
    testing::await(real.vault->readImage(id));
  } catch (...) {
    readFailure = std::current_exception();
  }
  ASSERT_TRUE(readFailure);
  EXPECT_EQ(viewerOriginalFailureCard(readFailure).message, texts().itemDamagedInVault());
  // Whatever the page met, the last check's finding decides.
  EXPECT_EQ(viewerOriginalFailureCard(std::make_exception_ptr(std::runtime_error("x")), true).message,
            texts().itemDamagedInVault());

  const QByteArray bomb = pngBomb();
  ASSERT_FALSE(bomb.isEmpty());
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, QByteArray>>{
           {"image bomb", bomb}, {"unknown format", QByteArray("this is not a picture at all")}}) {
    SCOPED_TRACE(what);
    std::exception_ptr refused;
    try {
      decodeViewerImage(bytes, QSize(800, 600));
    } catch (...) {
      refused = std::current_exception();
    }
    ASSERT_TRUE(refused);
    const ViewerFailureCard card = viewerOriginalFailureCard(refused);
    EXPECT_EQ(card.message, texts().photoUnreadable());
    EXPECT_EQ(card.tone, VaultFeedbackTone::error);
  }
}

// The card shows on the current page only; its retry runs once at a time
// and asks before the network is used; a refusal shows the pause.
TEST_F(ViewerFixture, TheFailureCardShowsOnTheCurrentPageAndRetriesOnceAtATime) {
  std::vector<VaultItem> missing(2);
  for (int i = 0; i < 2; ++i) {
    missing[i].id = QStringLiteral("0123456789abcdef0123456789abcde%1").arg(i);
    missing[i].name = QStringLiteral("gone%1.jpg").arg(i);
  }
  std::vector<engine::Promise<std::optional<bool>>> asked;
  engine::ScopedOverride confirm(vaultHooks().localAvailability.confirmSyncNetwork,
                                 [&](QWidget*, qint64, bool, std::function<bool()>) {
                                   asked.emplace_back();
                                   return asked.back().future();
                                 });
  MediaViewerRequest r = request(0);
  r.items = missing;
  r.startIndex = 1;
  MediaViewerScreen screen(std::move(r), engine::Clock::instance(), &host);
  screen.resize(host.size());
  screen.show();
  auto* current = qobject_cast<ViewerImagePage*>(screen.pageFor(missing[1].id));
  auto* neighbour = qobject_cast<ViewerImagePage*>(screen.pageFor(missing[0].id));
  ASSERT_TRUE(current && neighbour);
  ASSERT_TRUE(testsupport::waitUntil([&] { return current->originalFailed() && neighbour->originalFailed(); }));
  const auto cardOf = [](QWidget* page) {
    auto* card = page->findChild<ViewerRetryCard*>();
    return card && card->isVisible() ? card : nullptr;
  };
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(current) != nullptr; }));
  EXPECT_EQ(cardOf(neighbour), nullptr) << "a page that is not current shows no card";
  EXPECT_FALSE(current->showsSpinner());

  // Pressed twice quickly: one retry, asking once.
  cardOf(current)->fields().onRetry();
  cardOf(current)->fields().onRetry();
  EXPECT_TRUE(current->isRetrying());
  EXPECT_TRUE(cardOf(current)->fields().retrying);
  ASSERT_EQ(asked.size(), 1u);
  asked[0].setValue(std::nullopt);  // refused
  ASSERT_TRUE(testsupport::waitUntil([&] { return !current->isRetrying(); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(current) && !cardOf(current)->fields().retrying; }));
  EXPECT_EQ(cardOf(current)->fields().message, texts().syncNetworkUnknown());
  EXPECT_EQ(cardOf(current)->fields().tone, VaultFeedbackTone::neutral);

  // The neighbour shows its card once it becomes current.
  screen.jumpTo(0);
  screen.model().finishScroll();
  ASSERT_TRUE(testsupport::waitUntil([&] { return cardOf(neighbour) != nullptr; }));
  EXPECT_EQ(cardOf(neighbour)->fields().message, texts().photoLoadFailed());
}

// Runs a command-line tool; false (with its error output as a test failure) when it failed.
bool runTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
    return false;
  }
  return true;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The item the vault lists for bytes imported under name (empty when missing).
VaultItem imported(testing::RealVault& real, const QString& name, const QByteArray& bytes) {
  const QString id = testing::await(real.vault->importBytes(
      QString(), name, bytes, 1000, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  const std::vector<VaultItem> listed = testing::await(real.vault->list(QString()));
  for (const VaultItem& entry : listed)
    if (entry.id == id) return entry;
  return {};
}

// A viewer over the fixture's host showing item alone.
std::unique_ptr<MediaViewerScreen> showAlone(ViewerFixture& f, const VaultItem& item, MediaReuse reuse = {}) {
  MediaViewerRequest r = f.request(0, std::move(reuse));
  r.items = {item};
  auto screen = std::make_unique<MediaViewerScreen>(std::move(r), engine::Clock::instance(), &f.host);
  screen->resize(f.host.size());
  screen->show();
  return screen;
}

// The mean difference per channel of two images of one size.
double meanDifference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  if (x.size() != y.size()) return 255;
  qint64 sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col)
      sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
             std::abs(qBlue(p[col]) - qBlue(q[col]));
  }
  return double(sum) / (3.0 * x.width() * x.height());
}

// A lent preview larger than the page shows at the fit while the original is
// on its way: the preview scaled smoothly to the fitted size, in the place
// where the original then shows.
TEST_F(ViewerFixture, ALentPreviewLargerThanThePageShowsScaledToTheOriginalsPlace) {
  addPhotos(1, {2560, 1920});
  // Fine detail, so that a preview drawn at another size or place differs.
  QImage pattern(2560, 1920, QImage::Format_RGB32);
  {
    QPainter p(&pattern);
    QLinearGradient gradient(0, 0, 2560, 1920);
    gradient.setColorAt(0, QColor(20, 60, 200));
    gradient.setColorAt(1, QColor(240, 200, 40));
    p.fillRect(pattern.rect(), gradient);
    p.setPen(QPen(Qt::white, 6));
    for (int x = 0; x < 2560; x += 40) p.drawLine(x, 0, x + 300, 1920);
  }
  QByteArray preview;
  QBuffer buffer(&preview);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(pattern.save(&buffer, "JPEG", 95));
  MediaReuse reuse;
  reuse.bestDisplay = [preview](const QString&) {
    return std::optional<MediaDisplaySource>(MediaDisplaySource{preview, MediaSourceKind::preview, std::nullopt});
  };
  auto vault = std::make_shared<testing::ReadLog>(real.vault);
  vault->heldId = photos[0].id;
  host.resize(1280, 796);
  MediaViewerRequest r = request(0, std::move(reuse));
  r.vault = vault;
  auto screen = std::make_unique<MediaViewerScreen>(std::move(r), engine::Clock::instance(), &host);
  screen->resize(host.size());
  screen->show();
  auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(photos[0].id));
  ASSERT_TRUE(page);
  ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 2; }));
  ASSERT_EQ(page->size(), QSize(1280, 796));
  const QImage withPreview = page->grab().toImage();

  vault->release.setValue();
  ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3; }));
  const QRect place = page->drawnImageRect().toRect();
  ASSERT_EQ(place.size(), QSize(1061, 796));
  const QImage expected = pattern.scaled(place.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The left part: the spinner of the original's wait sits in the middle.
  const QRect part(0, 0, 440, place.height());
  EXPECT_LT(meanDifference(withPreview.copy(place).copy(part), expected.copy(part)), 2.5);
  EXPECT_GT(meanDifference(withPreview.copy(place.translated(1, 0)).copy(part), expected.copy(part)), 5.0)
      << "the comparison tells a picture one pixel aside apart";
}

// The photo is decoded at the size it is shown at and drawn pixel for pixel:
// what the page draws at fit is the original's decode at that size, not a
// rescaled one and not the preview's; zoomed in to one photo pixel on one
// screen pixel it is the original's own pixels, not the fit decode enlarged.
// Files as a camera leaves them: a 12 MP JPEG with fine detail, one turned
// by its EXIF orientation, and a HEIC.
TEST_F(ViewerFixture, TheOriginalIsDrawnPixelForPixelAtFitAndAtItsOwnSize) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto at = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
  // Fractal detail down to single pixels: any resampling shows.
  ASSERT_TRUE(runTool("convert", {"-size", "4000x3000", "-seed", "11", "plasma:fractal", at("wide.png")}));
  ASSERT_TRUE(runTool("convert", {"-size", "3000x2000", "-seed", "12", "plasma:fractal", at("stored.png")}));
  ASSERT_TRUE(runTool("convert", {at("wide.png"), "-quality", "92", at("photo.jpg")}));
  ASSERT_TRUE(runTool("convert", {at("stored.png"), "-quality", "92", at("turned.jpg")}));
  ASSERT_TRUE(runTool("exiftool", {"-q", "-overwrite_original", "-n", "-Orientation=6", at("turned.jpg")}));
  ASSERT_TRUE(runTool("heif-enc", {"-q", "60", "-p", "preset=ultrafast", at("wide.png"), "-o", at("photo.heic")}));
  // How each looks upright, by the independent tool.
  ASSERT_TRUE(runTool("convert", {at("stored.png"), "-rotate", "90", at("turned.png")}));

  struct Case {
    const char* file;
    const char* upright;  // the source as it should show
    QSize shown;          // its size inside the 1280 × 796 page
    QSize full;           // its own size, upright
  };
  const Case cases[] = {
      {"photo.jpg", "wide.png", {1061, 796}, {4000, 3000}},
      {"turned.jpg", "turned.png", {531, 796}, {2000, 3000}},
      {"photo.heic", "wide.png", {1061, 796}, {4000, 3000}},
  };
  host.resize(1280, 796);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const QByteArray bytes = readAll(at(c.file));
    ASSERT_FALSE(bytes.isEmpty());
    const VaultItem item = imported(real, QString::fromLatin1(c.file), bytes);
    ASSERT_FALSE(item.id.isEmpty());
    // A browsing preview as the library makes one (1600 on the long side).
    const QString preview = dir.filePath(QStringLiteral("preview-%1.jpg").arg(QString::fromLatin1(c.file)));
    ASSERT_TRUE(runTool("convert", {at(c.upright), "-resize", "1600x1600", "-quality", "85", preview}));
    testing::await(real.vault->setPreview(item.id, readAll(preview)));

    const std::unique_ptr<MediaViewerScreen> screen = showAlone(*this, item);
    auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(item.id));
    ASSERT_TRUE(page);
    ASSERT_TRUE(testsupport::waitUntil([&] { return page->shownLayer() == 3 && page->drawnImageSize() == c.shown; }));
    ASSERT_EQ(page->size(), QSize(1280, 796));
    const QImage drawn = page->grab().toImage();

    // The original decoded straight at its shown size is what the page shows.
    const int longest = std::max(c.shown.width(), c.shown.height());
    const DecodeOutcome original = decodeDerivativePixels(bytes, longest, DecodeColour::device, true);
    ASSERT_TRUE(original.pixels);
    ASSERT_EQ(original.pixels->image.size(), c.shown);
    const QRect place(QPoint((1280 - c.shown.width() + 1) / 2, 0), c.shown);
    const QImage shown = drawn.copy(place);
    EXPECT_LT(meanDifference(shown, original.pixels->image), 0.5);
    // The preview at the same size is visibly another picture at this
    // scale, so the comparison above tells the two apart.
    QImage fromPreview = decodeDerivativePixels(readAll(preview), longest, DecodeColour::device, true).pixels->image;
    fromPreview = fromPreview.scaled(c.shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_GT(meanDifference(shown, fromPreview), 2.0);
    // Upright and the same picture as the independent tool sees it.
    QImage upright(at(c.upright));
    ASSERT_FALSE(upright.isNull());
    const QSize coarse = c.shown / 16;
    EXPECT_LT(meanDifference(shown.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                             upright.scaled(coarse, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)),
              6.0);

    // Zoomed in about the centre until one photo pixel covers one screen pixel.
    const double ownSize = c.full.height() / QSizeF(c.full).scaled(QSizeF(page->size()), Qt::KeepAspectRatio).height();
    page->zoomTo(QRectF(page->rect()).center(), ownSize, true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return page->drawnImageSize() == c.full; }));
    const QImage zoomed = page->grab().toImage();
    const QPoint origin = page->drawnImageRect().topLeft().toPoint();
    const QRect window(440, 248, 400, 300);  // in the page
    const DecodeOutcome full =
        decodeDerivativePixels(bytes, std::max(c.full.width(), c.full.height()), DecodeColour::device, true);
    ASSERT_TRUE(full.pixels);
    ASSERT_EQ(full.pixels->image.size(), c.full);
    ASSERT_TRUE(QRect(QPoint(0, 0), c.full).contains(window.translated(-origin)));
    const QImage ownPixels = full.pixels->image.copy(window.translated(-origin));
    EXPECT_LT(meanDifference(zoomed.copy(window), ownPixels), 0.5);
    // The fit decode enlarged to that size is far from it.
    const QImage enlarged = original.pixels->image.scaled(c.full, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .copy(window.translated(-origin));
    EXPECT_GT(meanDifference(enlarged, ownPixels), 2.0);
    // Back at fit and off the page, the finer decode is let go.
    page->setCurrent(false);
    EXPECT_EQ(page->drawnImageSize(), c.shown);
  }
}

// A HEIC the opener holds whole (it has no stored preview yet, so the
// library's large tile read the file) is decoded once, at the size the page
// shows it at: not a second time as a display source, and not at the size of
// a page before its first layout (which stayed soft however long one waited).
TEST_F(ViewerFixture, AHeicTheOpenerHoldsWholeIsDecodedOnceAtItsFit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(runTool("convert", {"-size", "2400x1800", "-seed", "5", "plasma:fractal", dir.filePath("p.png")}));
  ASSERT_TRUE(
      runTool("heif-enc", {"-q", "60", "-p", "preset=ultrafast", dir.filePath("p.png"), "-o", dir.filePath("p.heic")}));
  const QByteArray bytes = readAll(dir.filePath("p.heic"));
  ASSERT_FALSE(bytes.isEmpty());
  const VaultItem item = imported(real, QStringLiteral("IMG_0001.HEIC"), bytes);
  ASSERT_FALSE(item.id.isEmpty());
  const MediaDisplaySource whole{bytes, MediaSourceKind::original, std::nullopt};
  struct Case {
    const char* what;
    MediaReuse reuse;
  };
  Case held{"held", {}};
  held.reuse.bestDisplay = [whole](const QString&) { return std::optional<MediaDisplaySource>(whole); };
  Case reading{"being read", {}};
  reading.reuse.pendingDisplay =
      [whole](const QString&) -> std::optional<engine::Future<std::optional<MediaDisplaySource>>> {
    return engine::makeReadyFuture(std::optional<MediaDisplaySource>(whole));
  };
  host.resize(1280, 796);
  for (const Case& c : {held, reading}) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<MediaViewerScreen> screen = showAlone(*this, item, c.reuse);
    auto* page = qobject_cast<ViewerImagePage*>(screen->pageFor(item.id));
    ASSERT_TRUE(page);
    bool displayDrawn = false;
    ASSERT_TRUE(testsupport::waitUntil([&] {
      displayDrawn = displayDrawn || page->shownLayer() == 2;
      return page->shownLayer() == 3;
    }));
    EXPECT_EQ(page->drawnImageSize(), QSize(1061, 796));
    EXPECT_FALSE(displayDrawn) << "the original was decoded a second time as a display source";
  }
}

}  // namespace
}  // namespace orlimar
