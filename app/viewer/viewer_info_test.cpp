/*
 * Checks the viewer's info panel at two levels. Plain tests feed the formatting, parsing, height
 * and camera card functions fixed inputs and compare exact results, with no widgets involved. The
 * fixture tests then open a real viewer over a real vault holding two small JPEGs and drive
 * caption, rename and location edits through clicks and keys. The vault handed to the viewer is a
 * forwarding wrapper that can count or fail saves, while stored values are read back from the
 * vault beneath it. Edits finish asynchronously, so each step polls for its effect before the next
 * one starts.
 */
#include "viewer/media_viewer_screen.h"
#include "viewer/viewer_edits.h"
#include "viewer/viewer_bars.h"
#include "viewer/viewer_info_panel.h"
#include "viewer/viewer_install.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_meta.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/texts.h"
#include "settings/settings.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QTest>

namespace orlimar {
namespace {

using testing::await;

// ---- Texts, height and the camera card

TEST(ViewerInfoTest, TextsAndNumberFormats) {
  // The id has exactly 36 characters and mixes upper and lower case hex digits. Only the
  // lower-case prefix at the very start followed by a full id is stripped: with 35 characters, an
  // upper-case prefix or text before it, the name is shown unchanged.
  const QString id36 = QStringLiteral("0123abcd-4567-89ef-ABCD-0123456789ab");
  struct NameCase {
    QString name;
    QString shown;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {QStringLiteral("or_pick_") + id36 + QStringLiteral("_IMG_0001.JPG"), QStringLiteral("IMG_0001.JPG")},
           {QStringLiteral("or_pick_") + id36.left(35) + QStringLiteral("_IMG_0001.JPG"),
            QStringLiteral("or_pick_") + id36.left(35) + QStringLiteral("_IMG_0001.JPG")},
           {QStringLiteral("OR_PICK_") + id36 + QStringLiteral("_a.jpg"),
            QStringLiteral("OR_PICK_") + id36 + QStringLiteral("_a.jpg")},
           {QStringLiteral("x_or_pick_") + id36 + QStringLiteral("_a.jpg"),
            QStringLiteral("x_or_pick_") + id36 + QStringLiteral("_a.jpg")},
       })
    EXPECT_EQ(cleanLegacyPickerName(c.name), c.shown) << c.name.toStdString();

  struct NumberCase {
    double value;
    const char* fps;
    const char* num;
  };
  // The two formats differ only for 2.8: the frame rate keeps two decimals ("2.80") where the
  // plain number drops the trailing zero ("2.8"). A value within rounding of a whole number loses
  // its decimals in both, so 30.001 gives "30".
  for (const NumberCase& c : std::vector<NumberCase>{{30.001, "30", "30"},
                                                     {29.97, "29.97", "29.97"},
                                                     {23.976, "23.98", "23.98"},
                                                     {2.8, "2.80", "2.8"},
                                                     {1.0, "1", "1"},
                                                     {0.333, "0.33", "0.33"},
                                                     {-0.67, "-0.67", "-0.67"},
                                                     {0.0, "0", "0"}}) {
    EXPECT_EQ(fmtFps(c.value), QString::fromUtf8(c.fps)) << c.value;
    EXPECT_EQ(fmtNum(c.value), QString::fromUtf8(c.num)) << c.value;
  }
  using std::chrono::milliseconds;
  // Started seconds count in full: 200 ms shows as 1 s, and 61500 ms becomes 62 s, hence 01:02.
  // Zero stays zero.
  EXPECT_EQ(fmtDurationCeil(milliseconds(200)), QStringLiteral("00:01"));
  EXPECT_EQ(fmtDurationCeil(milliseconds(61500)), QStringLiteral("01:02"));
  EXPECT_EQ(fmtDurationCeil(milliseconds(0)), QStringLiteral("00:00"));
  // Degrees are held as whole millionths, so 48.8584 becomes 48858400. Outer spaces are ignored,
  // and a comma or a bare space may separate the two numbers.
  EXPECT_EQ(parseGeoText(QStringLiteral(" 48.8584, -2.2945 ")), (GeoE6{48858400, -2294500}));
  EXPECT_EQ(parseGeoText(QStringLiteral("0.0000005 0.0000015")), (GeoE6{1, 2})) << "halves away from zero";
  // A latitude beyond 90 degrees gives no place, just like text that holds no numbers.
  EXPECT_EQ(parseGeoText(QStringLiteral("91, 0")), std::nullopt);
  EXPECT_EQ(parseGeoText(QStringLiteral("somewhere")), std::nullopt);
}

TEST(ViewerInfoTest, PanelHeightFollowsTheContent) {
  InfoPanelHeightInputs in;
  // The long caption accounts for three of the four 34-pixel rows in the first sum; the added date
  // is the fourth.
  in.caption = QString(70, QLatin1Char('c'));  // three lines
  in.name = QString(10, QLatin1Char('n'));
  in.addedMs = 1;
  in.canRename = true;
  // rows 3 + 1; nameH 62; card 78; place 50
  EXPECT_EQ(infoPanelHeight(in, 10000), 4 * 34 + 72 + 62 + 78 + 50 + 24);
  // Without the rename button the name block takes 40 instead of 62, so the total falls from 422
  // to 400.
  in.canRename = false;
  EXPECT_EQ(infoPanelHeight(in, 10000), 4 * 34 + 72 + 40 + 78 + 50 + 24);
  MediaMeta m;
  m.fNumber = 1.8;
  m.fps = 30;
  in.meta = m;
  in.hasGeo = true;
  in.originMs = 5;
  in.hasOrigin = true;
  // The new inputs bring two more rows, raise the card from 78 to 148 and the place block from 50
  // to 150: 204 + 72 + 40 + 148 + 150 + 24 = 638.
  EXPECT_EQ(infoPanelHeight(in, 10000), 6 * 34 + 72 + 40 + (20 + 78 + 30 + 20) + 150 + 24);
  // The second argument is a hard cap: the same content that needs 638 is cut to 300.
  EXPECT_EQ(infoPanelHeight(in, 300), 300);
  // Empty inputs still need one row and the fixed blocks, 298 in all.
  EXPECT_EQ(infoPanelHeight({}, 10000), 34 + 72 + 40 + 78 + 50 + 24) << "the floor of 220 lies below";
  // The cap is no fixed share of the height: 800 of 1000 is 80 %, while 180 of 300 is 60 %.
  EXPECT_EQ(infoPanelMaxHeight(1000, 60), 800);
  EXPECT_EQ(infoPanelMaxHeight(300, 60), 180);
}

// The camera card's cases: an item, what is known of it, and its lines.
struct CameraCardCase {
  // Names the case in the failure trace.
  const char* what;
  VaultItem item;
  // No value means that nothing has been read from the file, which differs from a record whose
  // fields are empty.
  std::optional<MediaMeta> meta;
  // A duration in milliseconds known from elsewhere; it counts only when the metadata has none of
  // its own.
  std::optional<qint64> cached;
  CameraCardLines expected;
};

// Builds the table from one image and one video. Badges fall back to the upper-case file
// extension, and sizes use decimal units, so 2,500,000 bytes read as 2.5 MB.
std::vector<CameraCardCase> cameraCardCases() {
  VaultItem image;
  image.name = QStringLiteral("IMG_1.jpg");
  image.size = 2'500'000;
  VaultItem video;
  video.name = QStringLiteral("clip.mov");
  video.size = 500;
  // Lets a case set just the fields it is about; the others keep their defaults and must leave no
  // trace in the expected lines.
  const auto meta = [](auto fill) {
    MediaMeta m;
    fill(m);
    return std::optional<MediaMeta>(m);
  };
  return {
      {"nothing known",
       image,
       std::nullopt,
       std::nullopt,
       {QStringLiteral("Image"), QStringLiteral("JPG"), {}, QStringLiteral("2.5 MB"), {}, false, {}, {}}},
      {"make before a model that lacks it, lens with mm keeps the aperture",
       image,
       meta([](MediaMeta& m) {
         // The model does not contain the make, so the title joins both. The lens text already has
         // "23mm", so only the aperture is appended to it. 4000 × 3000 is 12,000,000 pixels, shown
         // as 12 MP.
         m.make = QStringLiteral("Acme");
         m.model = QStringLiteral("X100");
         m.lens = QStringLiteral("23mm wide");
         m.focalMm = 23;
         m.fNumber = 2.0;
         m.dims = QSize(4000, 3000);
         // Zero is a known value here, not a missing one: the strip must show "0 ev".
         m.exposureBias = 0;
       }),
       std::nullopt,
       {QStringLiteral("Acme X100"),
        QStringLiteral("JPG"),
        QStringLiteral("23mm wide · ƒ2"),
        QStringLiteral("12 MP · 4000 × 3000 · 2.5 MB"),
        {QStringLiteral("23 mm"), QStringLiteral("0 ev"), QStringLiteral("ƒ2")},
        false,
        {},
        {}}},
      {"a model naming its make, lens with f/",
       image,
       meta([](MediaMeta& m) {
         // The make is found in the model regardless of case, so it is not repeated. The lens
         // already names an aperture with "f/", so the focal length is appended instead. With no
         // dimensions the summary is just the size. The strip order is ISO, focal length, bias,
         // aperture, exposure.
         m.make = QStringLiteral("Acme");
         m.model = QStringLiteral("ACME X100");
         m.lens = QStringLiteral("Zoom f/2.8");
         m.fNumber = 2.8;
         m.focalMm = 50;
         m.iso = 100;
         m.exposure = QStringLiteral("1/60");
         m.exposureBias = -0.67;
       }),
       std::nullopt,
       {QStringLiteral("ACME X100"),
        QStringLiteral("JPG"),
        QStringLiteral("Zoom f/2.8 · 50 mm"),
        QStringLiteral("2.5 MB"),
        {QStringLiteral("ISO 100"), QStringLiteral("50 mm"), QStringLiteral("-0.67 ev"), QStringLiteral("ƒ2.8"),
         QStringLiteral("1/60 s")},
        false,
        {},
        {}}},
      {"a video without rate or duration",
       video,
       std::nullopt,
       std::nullopt,
       {QStringLiteral("Video"), QStringLiteral("MOV"), {}, QStringLiteral("500 B"), {}, false, {}, {}}},
      {"a video with the cached duration",
       video,
       meta([](MediaMeta& m) { m.dims = QSize(1920, 1080); }),
       61500,
       {QStringLiteral("Video"),
        QStringLiteral("MOV"),
        {},
        QStringLiteral("1920 × 1080 · 500 B"),
        {},
        true,
        {},
        QStringLiteral("01:02")}},
      {"a video's own facts",
       video,
       meta([](MediaMeta& m) {
         // The codec replaces the extension as the badge, and the file's own 1000 ms win over the
         // cached 61500, giving 00:01 rather than 01:02.
         m.codec = QStringLiteral("HEVC");
         m.fps = 29.97;
         m.durationMs = 1000;
       }),
       61500,
       {QStringLiteral("Video"),
        QStringLiteral("HEVC"),
        {},
        QStringLiteral("500 B"),
        {},
        true,
        QStringLiteral("29.97 FPS"),
        QStringLiteral("00:01")}},
  };
}

TEST(ViewerInfoTest, CameraCardLines) {
  const std::vector<CameraCardCase> cases = cameraCardCases();
  for (const CameraCardCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The fields are compared one by one so that a failure tells which line of the card is wrong.
    const CameraCardLines got = cameraCardLines(texts(), c.item, c.meta, c.cached);
    EXPECT_EQ(got.title, c.expected.title);
    EXPECT_EQ(got.badge, c.expected.badge);
    EXPECT_EQ(got.lens, c.expected.lens);
    EXPECT_EQ(got.summary, c.expected.summary);
    EXPECT_EQ(got.strip, c.expected.strip);
    EXPECT_EQ(got.videoRow, c.expected.videoRow);
    EXPECT_EQ(got.fpsText, c.expected.fpsText);
    EXPECT_EQ(got.durationText, c.expected.durationText);
  }
}

// ---- The panel and the edits on a real viewer

QByteArray jpegBytes(QColor colour) {
  // A genuine encoded image is needed because the viewer reads its dimensions from the stored
  // bytes; a test below expects exactly 320 × 240.
  QImage image(320, 240, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

// The real vault with a switch that fails location saves.
class SwitchableVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // Counts saves that reach the vault, so a test can prove that an unchanged caption causes none.
  int captionCalls = 0;
  bool failGeo = false;
  engine::Future<void> setCaption(const QString& id, const QString& caption) override {
    ++captionCalls;
    return ForwardingVault::setCaption(id, caption);
  }
  engine::Future<void> setGeo(const QString& id, int32_t latE6, int32_t lonE6) override {
    // Fails through the returned future, as an asynchronous save would, and never calls the real
    // vault, so the stored location stays as it was.
    if (failGeo) return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("disk full")));
    return ForwardingVault::setGeo(id, latE6, lonE6);
  }
};

// Hosts a navigator with a base page and opens viewers on top of it. Members are built in
// declaration order, so the real vault must stand before the wrapper made from it, and the
// settings before the host widget they are provided to.
struct InfoFixture : ::testing::Test {
  testing::RealVault real;
  std::shared_ptr<SwitchableVault> vault = std::make_shared<SwitchableVault>(real.vault);
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QWidget host;
  engine::Navigator* nav = nullptr;
  QWidget* base = nullptr;
  std::vector<VaultItem> photos;

  void SetUp() override {
    // A process-wide switch, undone in TearDown so that later tests are not affected.
    engine::setReduceMotion(true);
    SettingsScope::provide(&host, &settings);
    host.resize(800, 900);
    host.show();
    installMediaViewer();
    nav = new engine::Navigator(&host);
    nav->resize(host.size());
    nav->show();
    base = new QWidget;
    nav->push(engine::fadeThrough(base));
    nav->finishAnimations();
    // Different hues (0 and 90) give the two photos different bytes. Neither has a location, which
    // the tests rely on when they look for the add button and empty place text.
    for (int i = 0; i < 2; ++i)
      await(real.vault->importBytes(QString(), QStringLiteral("p%1.jpg").arg(i),
                                    jpegBytes(QColor::fromHsv(i * 90, 200, 200)), uint64_t(1000 + i),
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
    // Sorting by name makes photos[0] p0.jpg whatever order the vault lists them in.
    photos = await(real.vault->list(QString()));
    std::sort(photos.begin(), photos.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
  }
  void TearDown() override {
    galleryCommandHooks().openMediaViewer = nullptr;
    // The navigator goes first, with its pages, while the settings are still provided to the host.
    delete nav;
    SettingsScope::provide(&host, nullptr);
    engine::setReduceMotion(false);
  }

  // Overwrites the vault and items of the request, so callers set only what else they need, such
  // as onRename. The screen sits inside wrapping widgets, hence the search below the route's page.
  MediaViewerScreen* open(MediaViewerRequest r) {
    r.vault = vault;
    r.items = photos;
    engine::Future<void> closed = openMediaViewer(base, std::move(r));
    (void)closed;
    nav->finishAnimations();
    return nav->currentRoute()->page()->findChild<MediaViewerScreen*>();
  }
  // The dialog open now, if any (its route's transitions are run to the end).
  QLineEdit* field() const {
    // Each call pumps a frame and ends running transitions, so polling this method is also what
    // moves a dialog in or out.
    engine::FrameScheduler::instance().pumpFrame();
    nav->finishAnimations();
    for (QWidget* top : QApplication::topLevelWidgets())
      for (auto* edit : top->findChildren<QLineEdit*>(QStringLiteral("VaultInputField")))
        if (edit->isVisible()) return edit;
    // Null means that no dialog is showing; the tests wait for this before they go on.
    return nullptr;
  }
  // Clicks once the viewer is the current source again (a closed dialog's
  // route has left).
  static void press(QWidget* screen, QWidget* button) {
    // A failed ASSERT leaves only this helper, not the calling test. The cast below is unchecked,
    // so the widget passed in must really be a button.
    ASSERT_TRUE(testsupport::waitUntil([&] { return vaultSourceIsCurrent(screen); }));
    static_cast<QAbstractButton*>(button)->click();
  }
  void submit(const QString& text) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return field() != nullptr; }));
    QLineEdit* edit = field();
    // Selecting everything makes the typed text replace what the dialog filled in instead of being
    // added to it.
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  // Reads past the wrapper, straight from the real vault. An unknown id and an item without a
  // caption both give an empty string.
  QString storedCaption(const QString& id) {
    const std::vector<VaultItem> items = await(real.vault->list(QString()));
    for (const VaultItem& item : items)
      if (item.id == id) return item.caption;
    return {};
  }
};

// Walks one viewer through facts, layout, caption, rename and Escape in turn; later steps depend
// on the state the earlier ones leave.
TEST_F(InfoFixture, ThePanelShowsTheFactsAndCaptionAndRenameEditsRoundTrip) {
  std::vector<QString> renames;
  bool renameWorks = false;
  MediaViewerRequest r;
  // The flag is captured by reference, so flipping it later changes the answer to the next
  // attempt. The name is recorded before the answer is given, so refused attempts count too.
  r.onRename = [&](const VaultItem& item, const QString& name) {
    renames.push_back(item.name + QStringLiteral("→") + name);
    return engine::makeReadyFuture(renameWorks);
  };
  MediaViewerScreen* screen = open(std::move(r));
  ASSERT_NE(screen, nullptr);
  const QString id = photos[0].id;
  // The facts come from the original the page reads.
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->meta().meta(id) && screen->meta().meta(id)->dims; }));
  EXPECT_EQ(screen->meta().meta(id)->dims, QSize(320, 240));

  screen->toggleInfo();
  ViewerInfoPanel* panel = screen->infoPanel();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(screen->infoSheet().position(), 1.0);
  const int toolbar = viewerIsLandscape(screen->size()) ? 0 : ViewerBars::kToolbarHeight;
  // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge.
  EXPECT_EQ(panel->geometry().bottom() + 1, screen->height() - toolbar) << "resting on the bottom toolbar";
  EXPECT_EQ(panel->height(), int(screen->infoPanelHeight()));
  EXPECT_EQ(panel->shownName(), QStringLiteral("p0.jpg"));
  ASSERT_NE(panel->locationButton(), nullptr);
  EXPECT_TRUE(panel->placeText().isEmpty()) << "no location: the add button";

  // Caption: saved to the vault and shown at once; the same text with spaces
  // around it saves nothing.
  press(screen, panel->captionField());
  submit(QStringLiteral("At the lake"));
  // The save is asynchronous; the override appearing marks its end, and only then is the stored
  // caption read.
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->edits().overrides().captions.contains(id); }));
  EXPECT_EQ(storedCaption(id), QStringLiteral("At the lake"));
  EXPECT_EQ(panel->captionField()->accessibleDescription(), QStringLiteral("At the lake"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return field() == nullptr; }));
  press(screen, panel->captionField());
  submit(QStringLiteral("  At the lake "));
  ASSERT_TRUE(testsupport::waitUntil([&] { return field() == nullptr; }));
  // Still the one call from the first save: the padded text equals the stored caption once
  // trimmed.
  EXPECT_EQ(vault->captionCalls, 1);

  // Rename: a refusal keeps the dialog open and the old name; then it works.
  press(screen, panel->renameButton());
  submit(QStringLiteral("lake.jpg"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return renames.size() == 1; }));
  // The field is disabled while the answer is awaited; it comes back once the
  // refusal is in.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    QLineEdit* edit = field();
    return edit && edit->isEnabled();
  })) << "the dialog stays with its failure text";
  EXPECT_EQ(screen->infoPanel()->shownName(), QStringLiteral("p0.jpg"));
  renameWorks = true;
  // The field still holds "lake.jpg", so Return alone sends the same name again.
  QTest::keyClick(field(), Qt::Key_Return);
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->infoPanel()->shownName() == QStringLiteral("lake.jpg"); }));
  // Both entries start with p0.jpg because the refused attempt left the item's name alone.
  EXPECT_EQ(renames, (std::vector<QString>{QStringLiteral("p0.jpg→lake.jpg"), QStringLiteral("p0.jpg→lake.jpg")}));

  // Escape closes the panel first, then the viewer.
  ASSERT_TRUE(testsupport::waitUntil([&] { return field() == nullptr; }));
  // The key event goes to the screen itself, so it takes the focus back from the closed dialog.
  screen->setFocus();
  QTest::keyClick(screen, Qt::Key_Escape);
  EXPECT_FALSE(screen->infoOpen());
  EXPECT_TRUE(screen->infoPanel()->isHidden());
}

TEST_F(InfoFixture, ALocationSaveShowsSavedOrItsRetryOnlyOnItsOwnItem) {
  std::optional<GeoE6> answer = GeoE6{48858400, 2294500};
  int picks = 0;
  engine::ScopedOverride pick(
      viewerEditHooks().pickLocation,
      [&](QWidget*, std::optional<GeoE6>, std::shared_ptr<HiddenMenuAccess>, std::function<void(engine::Route*)>) {
        // Counts how often the picker opens, which tells a retry from a fresh pick.
        ++picks;
        return engine::makeReadyFuture(answer);
      });
  MediaViewerScreen* screen = open({});
  ASSERT_NE(screen, nullptr);
  screen->toggleInfo();
  const QString id = photos[0].id;

  vault->failGeo = true;
  static_cast<QAbstractButton*>(screen->infoPanel()->locationButton())->click();
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->infoPanel()->failureCard() != nullptr; }));
  EXPECT_TRUE(screen->infoPanel()->placeText().isEmpty()) << "the old location stays";
  // The add state must end on failure too, not only on success.
  EXPECT_FALSE(screen->edits().geoState().adding);

  // The retry saves the same place again without the picker.
  vault->failGeo = false;
  auto* card = static_cast<VaultFeedbackCard*>(screen->infoPanel()->failureCard());
  // Runs the card's action directly. The picker count stays at 1 because the retry reuses the
  // place already chosen.
  card->fields().onAction();
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->infoPanel()->savedRow() != nullptr; }));
  EXPECT_EQ(picks, 1);
  // Shown with six decimals, one digit per millionth: 48858400 reads as 48.858400.
  EXPECT_EQ(screen->infoPanel()->placeText(), QStringLiteral("48.858400, 2.294500"));
  EXPECT_EQ(screen->infoPanel()->failureCard(), nullptr);
  const std::vector<VaultItem> stored = await(real.vault->list(QString()));
  const auto it = std::find_if(stored.begin(), stored.end(), [&](const VaultItem& i) { return i.id == id; });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->latE6, 48858400);
  EXPECT_EQ(it->lonE6, 2294500);

  // The next item shows neither the saved mark nor a failure card.
  QTest::keyClick(screen, Qt::Key_Right);
  // Ends the page scroll at once so that the index has moved to 1 before it is checked.
  screen->model().finishScroll();
  ASSERT_EQ(screen->index(), 1);
  EXPECT_EQ(screen->infoPanel()->savedRow(), nullptr);
  EXPECT_TRUE(screen->infoPanel()->placeText().isEmpty());

  // A pick that ends with no place saves nothing.
  answer.reset();
  // The picker is opened a second time, now on the other photo, and answers with no place; no
  // override may appear for that photo.
  static_cast<QAbstractButton*>(screen->infoPanel()->locationButton())->click();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->edits().geoState().adding; }));
  EXPECT_EQ(picks, 2);
  EXPECT_FALSE(screen->edits().overrides().geos.contains(photos[1].id));
}

}  // namespace
}  // namespace orlimar
