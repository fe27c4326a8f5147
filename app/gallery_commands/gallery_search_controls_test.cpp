// The search bar's controls on a real level and vault: the Photos section's modes and what each
// submits, the status and empty-body decisions, the place token, the Arrow-Down hand-off, object
// search entry and the bar's view. Visual search, the picker and the object page are fakes; time is
// the fake clock.

#include "gallery_commands/gallery_search_controls.h"
#include "support/wait_until.h"

#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/ui/scope.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_keyboard.h"
#include "gallery_commands/gallery_object_search.h"
#include "gallery_commands/gallery_photo_search.h"
#include "gallery_commands/gallery_place_search.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/visual_search_port.h"
#include "l10n/locale_scope.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/kit/theme.h"
#include "l10n/texts.h"
#include "vault/testkit/vault_test_support.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;

constexpr QChar kMarker(0x200B);

QByteArray jpeg() {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes;
}

// ---- pure pieces ----------------------------------------------------------------------------

TEST(PhotoModeMetrics, SearchButtonWidthAndWrappedLabels) {
  PhotoModeStripInputs inputs;
  inputs.labelFont = QFont(QStringLiteral("DejaVu Sans"));
  inputs.labelFont.setPixelSize(13);
  inputs.actionFont = inputs.labelFont;
  inputs.labels = {QStringLiteral("Auto"), QStringLiteral("By name"), QStringLiteral("Text search"),
                   QStringLiteral("Search")};
  struct Case {
    double width;
    bool button;
    double actionMin, actionMax, chipMax;
  };
  const std::vector<Case> cases = {
      {800, false, 0, 0, 768},   // no button: the chips may take all but the padding
      {479, true, 56, 56, 391},  // narrow: an icon button 56 wide
      {480, true, 72, 200, -1},  // wide: the labelled button, at least 72
      {60, false, 0, 0, 44},     // the chip never gets narrower than 44
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    inputs.width = c.width;
    inputs.searchButton = c.button;
    const PhotoModeStripMetrics m = photoModeMetrics(inputs);
    EXPECT_GE(m.actionWidth, c.actionMin);
    EXPECT_LE(m.actionWidth, c.actionMax);
    if (c.chipMax > 0) EXPECT_DOUBLE_EQ(m.chipMaxWidth, c.chipMax);
    EXPECT_DOUBLE_EQ(m.labelMaxWidth, std::max(1.0, m.chipMaxWidth - 26));
    EXPECT_GE(m.height, 48);
  }
  // A label that does not fit its width wraps, and the strip grows with it.
  inputs.width = 60;
  inputs.searchButton = false;
  const double oneLine = photoModeMetrics(inputs).height;
  inputs.labels[2] = QStringLiteral("Text search by every word of a long description");
  EXPECT_GT(photoModeMetrics(inputs).height, oneLine);
}

TEST(ChipMarkers, RemovalKeepsSelectionOnTheVisibleText) {
  const QString m(kMarker);
  struct Case {
    SearchFieldValue in;
    SearchFieldValue out;
  };
  const std::vector<Case> cases = {
      {{m + "abc", 2, 2}, {"abc", 1, 1}},                // caret after "a" stays after "a"
      {{m + "abc", 0, 4}, {"abc", 0, 3}},                // a selection over everything
      {{m + "ab" + m + "c", 5, 5}, {"abc", 3, 3}},       // every marker goes
      {{m + "abc", -1, -1}, {"abc", 3, 3}},              // no selection: caret at the end
      {{m + "abc", 2, 9}, {"abc", 3, 3}},                // out of range: caret at the end
      {{m + "abc", 4, 4, 1, 3}, {"abc", 3, 3, 0, 2}},    // the composing range moves too
      {{m + "abc", 4, 4, 3, 9}, {"abc", 3, 3, -1, -1}},  // an invalid one is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.text.size());
    const SearchFieldValue out = withoutChipMarkers(c.in);
    EXPECT_EQ(out.text, c.out.text);
    EXPECT_EQ(std::pair(out.selectionStart, out.selectionEnd), std::pair(c.out.selectionStart, c.out.selectionEnd));
    EXPECT_EQ(std::pair(out.composingStart, out.composingEnd), std::pair(c.out.composingStart, c.out.composingEnd));
  }
}

// ---- on a level -----------------------------------------------------------------------------

// Visual search answering every text and object query with the given hits, recording the queries.
class FakeVisualSearch final : public VisualSearchController {
 public:
  std::vector<SearchHit> hits;
  QStringList textQueries;
  int objectQueries = 0;
  bool textLoaded = true;

  engine::Future<void> prepare() override { return engine::makeReadyFuture(); }
  bool textModelLoaded() const override { return textLoaded; }
  engine::Future<std::vector<SearchHit>> searchByText(const QString& text, const QStringList&,
                                                      const std::optional<QStringList>&) override {
    textQueries << text;
    return engine::makeReadyFuture(hits);
  }
  engine::Future<std::vector<SearchHit>> searchByObject(const QImage&, const QRectF&, const QStringList&,
                                                        const std::optional<QStringList>&,
                                                        const std::optional<QString>&) override {
    ++objectQueries;
    return engine::makeReadyFuture(hits);
  }
};

// The real vault, counting its name searches.
class CountingVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  QStringList nameSearches;
  bool fail = false;
  engine::Future<VaultNameSearch> searchNames(const QString& parentId, const QString& query, bool media,
                                              uint8_t hiddenMode, const std::optional<uint32_t>& limit) override {
    nameSearches << query;
    if (fail)
      return engine::makeFailedFuture<VaultNameSearch>(std::make_exception_ptr(std::runtime_error("search failed")));
    return ForwardingVault::searchNames(parentId, query, media, hiddenMode, limit);
  }
};

class SearchControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installGalleryCommands();
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    vault = std::make_shared<CountingVault>(real.vault);
    vault->trackAnswers();
    appVault() = vault;
    preferences->values[QStringLiteral("visualSearchEnabled")] = true;
    catId = importPhoto(QStringLiteral("cat on a roof.jpg"), 48'856'000, 2'352'000);
    towerId = importPhoto(QStringLiteral("tower.jpg"), 48'858'000, 2'294'000);
    settings = std::make_unique<SettingsController>(preferences);
    host = std::make_unique<QWidget>();
    SettingsScope::provide(host.get(), settings.get());
    host->resize(1000, 800);
    host->show();
    visualSearchHooks().obtainController = [this](std::shared_ptr<AppVault>) { return visual; };
    visualSearchHooks().sharedController = [this] { return visual; };
    visualSearchHooks().ensureTextReady = [] { return engine::makeReadyFuture(true); };
    textSearchStatus().setValue(TextSearchPhase::ready);
  }
  void TearDown() override {
    level.reset();
    host.reset();
    appVault() = nullptr;
    textSearchStatus().setValue(TextSearchPhase::unavailable);
    visualIndexStatus().setValue({});
  }

  QString importPhoto(const QString& name, int32_t lat, int32_t lon) {
    return await(real.vault->importBytes(QString(), name, jpeg(), 1000, lat, lon, 2));
  }

  GalleryScreen& open(GalleryMode mode = GalleryMode::media) {
    level = std::make_unique<GalleryScreen>(vault, mode, HiddenVisibility::exclude, std::vector<GalleryFolderEntry>{},
                                            false, clock, host.get());
    level->resize(1000, 800);
    level->show();
    testsupport::waitUntil([&] { return !level->state().loading; });
    settle();
    commands = GalleryCommands::of(*level);
    search().enterSearch();
    settle();
    return *level;
  }

  GallerySearch& search() { return commands->search(); }
  GallerySearchControls& controls() { return commands->searchControls(); }
  GalleryPhotoSearch& photo() { return commands->photoSearch(); }

  void type(const QString& text) {
    controls().acceptSearchInput({text, int(text.size()), int(text.size())}, [] { return true; });
    settle();
  }
  // Runs the event loop and the due timers until the vault (it answers from
  // its own threads) has answered everything it was asked.
  void settle() {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      clock.flush();
      testsupport::drainEvents();
      return vault->answeredAll();
    })) << "the vault left a call unanswered";
  }
  // Lets span pass in small steps, so that work started on the way meets its own timers.
  void wait(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 20ms) {
      clock.advance(std::min(20ms, span - passed));
      settle();
    }
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  engine::ScopedOverride<std::function<bool()>> foregroundProbe{engine::platformHooks().foreground,
                                                                std::function<bool()>([] { return true; })};
  engine::ScopedOverride<VisualSearchHooks> hooks{visualSearchHooks()};
  testing::RealVault real;
  std::shared_ptr<CountingVault> vault;
  std::shared_ptr<testing::MemoryStore> preferences = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<FakeVisualSearch> visual = std::make_shared<FakeVisualSearch>();
  std::unique_ptr<LocaleScope> locale_;
  std::unique_ptr<SettingsController> settings;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<GalleryScreen> level;
  GalleryCommands* commands = nullptr;
  QString catId, towerId;
};

TEST_F(SearchControlsTest, ModeChangesSearchTheInputAnewOrWaitForReturn) {
  open();
  type(QStringLiteral("cat"));
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay);
  // Automatic: names first, then photo contents.
  EXPECT_EQ(vault->nameSearches, QStringList{"cat"});
  EXPECT_EQ(visual->textQueries, QStringList{"cat"});

  // By name: the shown query goes at once, the name search runs again after the debounce.
  controls().selectPhotoSearchMode(PhotoSearchMode::name);
  EXPECT_EQ(search().lastQuery(), QString());
  EXPECT_FALSE(search().contentResultsShown());
  settle();
  EXPECT_EQ(vault->nameSearches.size(), 1);
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay);
  EXPECT_EQ(vault->nameSearches, (QStringList{"cat", "cat"}));
  EXPECT_EQ(visual->textQueries.size(), 1);  // no content search by name
  EXPECT_EQ(search().field().text, QStringLiteral("cat"));

  // Text search: nothing runs until the text is submitted.
  controls().selectPhotoSearchMode(PhotoSearchMode::description);
  wait(1s);
  EXPECT_EQ(vault->nameSearches.size(), 2);
  EXPECT_EQ(visual->textQueries.size(), 1);
  EXPECT_TRUE(controls().searchButtonShown());
  controls().submitPhotoSearch(QStringLiteral("dog"));  // no longer the field's text: dropped
  settle();
  EXPECT_EQ(visual->textQueries.size(), 1);
  controls().submitPhotoSearch(QStringLiteral("cat"));
  settle();
  EXPECT_EQ(visual->textQueries, (QStringList{"cat", "cat"}));
  EXPECT_EQ(vault->nameSearches.size(), 2);

  // Leaving search returns to automatic.
  search().exitSearch();
  EXPECT_EQ(search().photoSearchMode(), PhotoSearchMode::automatic);
}

TEST_F(SearchControlsTest, ReturnOnShownContentResultsRunsTheContentSearchAgain) {
  open();
  type(QStringLiteral("tower"));
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay);
  visual->hits = {SearchHit{towerId, 0.9f}};
  // Return on a new text runs the name search at once (and the photo search without delay).
  type(QStringLiteral("roof"));
  controls().submitPhotoSearch(QStringLiteral("roof"));
  settle();
  EXPECT_EQ(vault->nameSearches.last(), QStringLiteral("roof"));
  ASSERT_TRUE(search().contentResultsShown());
  const int names = vault->nameSearches.size();
  const int contents = visual->textQueries.size();
  // Return on the same text whose content results are shown: only the content search.
  controls().submitPhotoSearch(QStringLiteral("roof"));
  settle();
  EXPECT_EQ(vault->nameSearches.size(), names);
  EXPECT_EQ(visual->textQueries.size(), contents + 1);
}

TEST_F(SearchControlsTest, ModeChipsLeaveTheObjectQueryAndKeepThePlace) {
  open();
  visual->hits = {SearchHit{catId, 0.9f}};
  photo().submitObjectQuery(ObjectQuerySession{jpeg(), QRectF(0, 0, 8, 8), std::nullopt, std::nullopt});
  // The picture is cut on a worker, which the vault's answers do not wait for.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    settle();
    return photo().hasObjectQuery();
  }));
  settle();
  EXPECT_TRUE(controls().searchButtonShown());
  EXPECT_FALSE(controls().searchButtonVisible());  // nothing typed beside the object
  // The chip of the current mode still leaves the object query.
  controls().selectPhotoSearchMode(PhotoSearchMode::automatic);
  EXPECT_FALSE(photo().hasObjectQuery());
  EXPECT_FALSE(search().field().text.contains(kMarker));

  // A chosen place survives a mode change, with its marker in front of the text.
  const GeoPlace paris{GeoBox{48'900'000, 48'800'000, 2'400'000, 2'200'000}, QStringLiteral("Paris")};
  await(commands->placeSearch().applyGeoPlace(paris));
  settle();
  ASSERT_TRUE(commands->placeSearch().hasChosenPlace());
  controls().selectPhotoSearchMode(PhotoSearchMode::description);
  EXPECT_TRUE(commands->placeSearch().hasChosenPlace());
  EXPECT_TRUE(search().field().text.startsWith(kMarker));
  // An example keeps the marker too, and is submitted within the place.
  controls().applySearchExample(QStringLiteral(" night view "));
  settle();
  EXPECT_EQ(search().field().text, QString(kMarker) + QStringLiteral("night view"));
  EXPECT_EQ(visual->textQueries.last(), QStringLiteral("night view"));
}

TEST_F(SearchControlsTest, TextSearchChipPreparesTheModelFirst) {
  open();
  type(QStringLiteral("cat"));
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay + 100ms);
  textSearchStatus().setValue(TextSearchPhase::unavailable);
  int setups = 0;
  visualSearchHooks().toggleTextSearch = [&](QWidget*, std::shared_ptr<AppVault>, bool enable,
                                             std::function<bool()> stillCurrent) {
    ++setups;
    EXPECT_TRUE(enable);
    EXPECT_TRUE(stillCurrent());
    return engine::makeReadyFuture();  // the user declined the download
  };
  await(controls().selectTextPhotoSearch());
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(search().photoSearchMode(), PhotoSearchMode::automatic);
  EXPECT_FALSE(controls().preparingTextSearch());

  // While the model downloads the chip takes no taps.
  textSearchStatus().setValue(TextSearchPhase::downloading);
  EXPECT_TRUE(controls().textSearchChipDisabled());
  await(controls().selectTextPhotoSearch());
  EXPECT_EQ(setups, 1);

  // A set-up that readies the model switches the mode; with submit the text runs at once.
  textSearchStatus().setValue(TextSearchPhase::unavailable);
  visualSearchHooks().toggleTextSearch = [&](QWidget*, std::shared_ptr<AppVault>, bool, std::function<bool()>) {
    ++setups;
    textSearchStatus().setValue(TextSearchPhase::ready);
    return engine::makeReadyFuture();
  };
  const int before = visual->textQueries.size();
  await(controls().selectTextPhotoSearch(/*submitCurrentQuery*/ true));
  settle();
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(search().photoSearchMode(), PhotoSearchMode::description);
  EXPECT_EQ(visual->textQueries.size(), before + 1);
}

TEST_F(SearchControlsTest, StatusLinesFollowTheIndexAndTheTextModel) {
  open();
  struct IndexCase {
    VisualIndexPhase phase;
    IndexStatusLine line;
  };
  for (const IndexCase& c : {IndexCase{VisualIndexPhase::indexing, IndexStatusLine::indexing},
                             IndexCase{VisualIndexPhase::preparing, IndexStatusLine::preparing},
                             IndexCase{VisualIndexPhase::idle, IndexStatusLine::none},
                             IndexCase{VisualIndexPhase::ready, IndexStatusLine::none}}) {
    visualIndexStatus().setValue({c.phase, 3, 10});
    EXPECT_EQ(controls().indexStatusLine(), c.line) << int(c.phase);
  }
  struct TextCase {
    TextSearchPhase phase;
    TextModelStatusLine line;
  };
  for (const TextCase& c : {TextCase{TextSearchPhase::downloading, TextModelStatusLine::downloading},
                            TextCase{TextSearchPhase::preparing, TextModelStatusLine::preparing},
                            TextCase{TextSearchPhase::error, TextModelStatusLine::error},
                            TextCase{TextSearchPhase::unavailable, TextModelStatusLine::none},
                            TextCase{TextSearchPhase::ready, TextModelStatusLine::none}}) {
    textSearchStatus().setValue(c.phase);
    EXPECT_EQ(controls().textModelStatusLine(), c.line) << int(c.phase);
  }
  // The name search ran before the text model was loaded; once it is, the content search is due.
  visual->textLoaded = false;
  type(QStringLiteral("roof"));
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay + 100ms);
  ASSERT_FALSE(photo().searchBusy());
  visual->textLoaded = true;
  EXPECT_TRUE(controls().automaticTextSearchPending());
  EXPECT_EQ(controls().textModelStatusLine(), TextModelStatusLine::searching);
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::nothing);
}

TEST_F(SearchControlsTest, EmptyBodiesSayWhyAndOfferTheNextStep) {
  open();
  controls().selectPhotoSearchMode(PhotoSearchMode::name);
  type(QStringLiteral("zebra"));
  wait(GallerySearch::kDebounce);
  // The names have answered, the place lookup not yet: no verdict.
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::nothing);
  wait(GalleryPlaceSearch::kLookupQuiet);
  settle();
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::nameNoMatches);

  controls().selectPhotoSearchMode(PhotoSearchMode::description);
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::nothing);  // waits for Return
  controls().submitPhotoSearch(QStringLiteral("zebra"));
  settle();
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::contentNoMatches);
  search().clearSearchInput();
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::descriptionIntro);

  // The text model went missing for the search: set it up, or search by the image alone.
  visual->textLoaded = false;
  visualSearchHooks().ensureTextReady = [] { return engine::makeReadyFuture(false); };
  textSearchStatus().setValue(TextSearchPhase::unavailable);
  type(QStringLiteral("zebra"));
  controls().submitPhotoSearch(QStringLiteral("zebra"));
  settle();
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::issueTextModel);

  // With visual search off there is nothing to offer.
  await(settings->setVisualSearchEnabled(false));
  EXPECT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::smartSearchOff);
}

TEST_F(SearchControlsTest, SmartSearchEnableRunsOnceAndReportsFailure) {
  open();
  await(settings->setVisualSearchEnabled(false));
  engine::Promise<void> answer;
  int calls = 0;
  visualSearchHooks().toggleVisualSearch = [&](QWidget*, std::shared_ptr<AppVault>, bool enable,
                                               std::function<bool()>) {
    ++calls;
    EXPECT_TRUE(enable);
    return answer.future();
  };
  auto first = controls().enableSmartSearch();
  EXPECT_TRUE(controls().enablingSmartSearch());
  auto second = controls().enableSmartSearch();  // ignored while the first runs
  await(second);
  EXPECT_EQ(calls, 1);
  answer.setException(std::make_exception_ptr(std::runtime_error("no models")));
  await(first);  // the failure becomes a message, never the caller's
  EXPECT_FALSE(controls().enablingSmartSearch());
}

TEST_F(SearchControlsTest, ArrowDownHandsTheFocusToTheResults) {
  open();
  type(QStringLiteral("o"));
  wait(GallerySearch::kDebounce + GallerySearch::kAutomaticPhotoDelay);
  ASSERT_FALSE(level->state().shownItems->empty());
  const engine::Gen::Token entry = search().searchEntryGen();

  // An older opening of the bar does not act.
  EXPECT_FALSE(controls().arrowDownFromField(false, entry + 1));
  // While an input method composes, the key is its own.
  SearchFieldValue composing{QStringLiteral("ox"), 2, 2, 1, 2};
  search().setFieldValue(composing);
  EXPECT_FALSE(controls().arrowDownFromField(false, entry));
  // Pending text that has not been searched: taken, but nothing moves.
  search().setFieldValue({QStringLiteral("ox"), 2, 2});
  EXPECT_TRUE(controls().arrowDownFromField(false, entry));
  EXPECT_FALSE(commands->selection().model().focusId().has_value());

  search().setFieldValue({QStringLiteral("o"), 1, 1});
  EXPECT_TRUE(controls().arrowDownFromField(false, entry));
  EXPECT_EQ(commands->selection().model().focusId(), level->state().shownItems->front().id);
}

TEST_F(SearchControlsTest, RemovingThePlaceTokenKeepsTheCaretAndRerunsTheDescription) {
  open();
  controls().selectPhotoSearchMode(PhotoSearchMode::description);
  const GeoPlace paris{GeoBox{48'900'000, 48'800'000, 2'400'000, 2'200'000}, QStringLiteral("Paris")};
  await(commands->placeSearch().applyGeoPlace(paris));
  settle();
  const QString text = QString(kMarker) + QStringLiteral("roof");
  search().setFieldValue({text, text.size(), text.size()});
  controls().submitPhotoSearch(text);
  settle();
  ASSERT_TRUE(search().contentResultsShown());
  const int before = visual->textQueries.size();
  search().setFieldValue({text, 3, 3});  // caret after "ro"
  // The token's action is inert once another place selection started.
  auto stale = controls().removeGeoTokenAction();
  controls().removeGeoTokenAction()();
  stale();
  settle();
  EXPECT_FALSE(commands->placeSearch().hasChosenPlace());
  EXPECT_EQ(search().field().text, QStringLiteral("roof"));
  EXPECT_EQ(search().field().selectionStart, 2);
  EXPECT_EQ(visual->textQueries.size(), before + 1);  // the description again, over all photos
}

TEST_F(SearchControlsTest, ObjectSearchPicksFramesAndSearches) {
  open();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("query.jpg"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jpeg());
  }
  engine::Promise<QString> picked;
  int picks = 0;
  ObjectSearchImagePicker picker{.pickImage = [&](QWidget*) {
    ++picks;
    return picked.future();
  }};
  engine::Scope<ObjectSearchImagePicker>::provide(level.get(), &picker);
  std::optional<ObjectSearchSelection> answer;
  int pages = 0;
  visualSearchHooks().openObjectSearchPage = [&](QWidget*, QImage image, ObjectQuerySession session,
                                                 std::optional<QString>, std::function<bool()> isAuthorized) {
    ++pages;
    EXPECT_FALSE(image.isNull());
    EXPECT_FALSE(session.photoBytes.isEmpty());
    EXPECT_TRUE(isAuthorized());
    return engine::makeReadyFuture(answer);
  };
  visual->hits = {SearchHit{catId, 0.9f}};

  // Cancelling the picker ends the flow quietly; a second start meanwhile is ignored.
  auto flow = commands->objectSearch().startObjectSearch();
  EXPECT_TRUE(commands->objectSearch().opening());
  await(commands->objectSearch().startObjectSearch());
  EXPECT_EQ(picks, 1);
  picked.setValue(QString());
  await(flow);
  EXPECT_FALSE(commands->objectSearch().opening());
  EXPECT_EQ(pages, 0);

  // The page closed without a selection: no search.
  picked = engine::Promise<QString>();
  picked.setValue(path);
  await(commands->objectSearch().startObjectSearch());
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(visual->objectQueries, 0);

  // A framed selection becomes the object query, kept for the next opening of the page.
  answer = ObjectSearchSelection{QRectF(2, 2, 8, 8), QStringLiteral("red"), 1};
  await(commands->objectSearch().startObjectSearch());
  settle();
  EXPECT_EQ(visual->objectQueries, 1);
  ASSERT_TRUE(photo().objectSession().has_value());
  EXPECT_EQ(photo().objectSession()->framing, answer);
  engine::Scope<ObjectSearchImagePicker>::withdraw(level.get());
}

TEST_F(SearchControlsTest, TheBarStandsInPlaceOfTheTitleAndTakesTyping) {
  open();
  auto* field = level->findChild<QLineEdit*>(QStringLiteral("gallerySearchField"));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isVisible());
  EXPECT_TRUE(level->findChild<QWidget*>(QStringLiteral("gallerySearchModes"))->isVisible());
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("cat"));
  wait(GallerySearch::kDebounce);
  EXPECT_EQ(search().lastQuery(), QStringLiteral("cat"));

  // Escape in the results gives the focus back to the field.
  host->activateWindow();
  level->requestKeyboardFocus();
  settle();
  commands->keyboard().cancelFromKeyboard(/*contentFocused*/ true);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), field);

  // Clearing the input from the model shows in the field.
  search().clearSearchInput();
  settle();
  EXPECT_TRUE(field->text().isEmpty());

  // Leaving search puts the title back.
  search().exitSearch();
  settle();
  EXPECT_FALSE(field->isVisible());
}

// The strongest contrast a drawn area holds against its most common colour
// (its ground): what the glyphs on it reach.
double drawnContrast(QWidget* top, QWidget* part) {
  const QImage shot = top->grab(QRect(part->mapTo(top, QPoint(0, 0)), part->size())).toImage();
  QHash<QRgb, int> counts;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) ++counts[shot.pixel(x, y) | 0xFF000000u];
  QRgb ground = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) std::tie(ground, most) = std::pair(it.key(), it.value());
  double best = 1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    best = std::max(best, contrastRatio(relativeLuminance(QColor(it.key())), relativeLuminance(QColor(ground))));
  return best;
}

// The typed text and the smart search's description read in both themes,
// also after the theme changed under an open search (as when the settings load).
TEST_F(SearchControlsTest, TypedTextAndTheDescriptionReadInBothThemes) {
  const QPalette before = QApplication::palette();
  const Brightness was = P::brightness();
  P::setBrightness(Brightness::light);
  applyTheme(buildTheme(Brightness::light));
  open();
  auto* field = level->findChild<QLineEdit*>(QStringLiteral("gallerySearchField"));
  ASSERT_NE(field, nullptr);
  for (const Brightness b : {Brightness::dark, Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::light ? "light" : "dark");
    P::setBrightness(b);
    applyTheme(buildTheme(b));
    controls().selectPhotoSearchMode(PhotoSearchMode::name);
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, QStringLiteral("cat on a roof"));
    settle();
    EXPECT_GE(drawnContrast(level.get(), field), 4.5);
    controls().selectPhotoSearchMode(PhotoSearchMode::description);
    search().clearSearchInput();
    settle();
    ASSERT_EQ(controls().photoEmptyBody(), PhotoEmptyBody::descriptionIntro);
    QLabel* text = nullptr;
    for (QLabel* label : level->findChildren<QLabel*>())
      if (label->isVisible() && label->text() == texts().searchSmartIntro()) text = label;
    ASSERT_NE(text, nullptr);
    EXPECT_GE(drawnContrast(level.get(), text), 4.5);
  }
  P::setBrightness(was);
  QApplication::setPalette(before);
}

// How many pixels of control's box (and a margin) change when it takes the
// keyboard focus from elsewhere: a focus a person can see changes many.
int pixelsFocusChanges(QWidget* top, QWidget* control, QWidget* elsewhere) {
  const QRect box(control->mapTo(top, QPoint(-4, -4)), control->size() + QSize(8, 8));
  elsewhere->setFocus(Qt::OtherFocusReason);
  testsupport::drainEvents();
  const QImage before = top->grab(box).toImage();
  control->setFocus(Qt::TabFocusReason);
  testsupport::drainEvents();
  const QImage after = top->grab(box).toImage();
  int changed = 0;
  for (int y = 0; y < before.height(); ++y)
    for (int x = 0; x < before.width(); ++x) {
      const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
      if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60) ++changed;
    }
  return changed;
}

// Tab out of the search field lands on a control that shows it has the
// keyboard, in both themes; so does the accent-filled create button.
TEST_F(SearchControlsTest, TabFromTheFieldLandsOnAControlWithAVisibleFocus) {
  const QPalette before = QApplication::palette();
  const Brightness was = P::brightness();
  open();
  auto* field = level->findChild<QLineEdit*>(QStringLiteral("gallerySearchField"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("cat"));
  wait(GallerySearch::kDebounce);
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::light ? "light" : "dark");
    applyTheme(buildTheme(b));
    field->setFocus();
    settle();
    QTest::keyClick(field, Qt::Key_Tab);
    settle();
    QWidget* landed = QApplication::focusWidget();
    ASSERT_NE(landed, nullptr);
    ASSERT_NE(landed, field);
    EXPECT_TRUE(landed->isVisible() && landed->isEnabled()) << landed->objectName().toStdString();
    EXPECT_TRUE(level->isAncestorOf(landed)) << landed->objectName().toStdString();
    EXPECT_GE(pixelsFocusChanges(level.get(), landed, field), 40) << landed->objectName().toStdString();
    // The field it left still reads.
    EXPECT_GE(drawnContrast(level.get(), field), 4.5);
  }

  search().exitSearch();
  settle();
  QWidget* create = level->findChild<QWidget*>(QStringLiteral("galleryFab"));
  ASSERT_NE(create, nullptr);
  QWidget* control = create->focusProxy() ? create->focusProxy() : create;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::light ? "light" : "dark");
    applyTheme(buildTheme(b));
    EXPECT_GE(
        pixelsFocusChanges(level.get(), control, level->findChild<QWidget*>(QStringLiteral("gallerySearchButton"))),
        40);
  }
  P::setBrightness(was);
  QApplication::setPalette(before);
}

// One finger across the results: to the right by more than a quarter of the
// window, or flicked right, closes the search; to the left, or slowly and
// short, it stays.
TEST_F(SearchControlsTest, ASwipeToTheRightClosesTheSearch) {
  open();
  static QPointingDevice* touchscreen = QTest::createTouchDevice();
  const double width = level->window()->width();
  struct Case {
    const char* what;
    double dx;  // px in all
    int steps;  // moves, 20 ms apart
    bool closes;
  };
  const Case cases[] = {
      {"a third of the window to the right, slowly", width / 3, 40, true},
      {"a third of the window to the left", -width / 3, 10, false},
      {"a short flick to the right", 60, 3, true},
      {"short and slow to the right", 60, 30, false},
  };
  for (const Case& c : cases) {
    if (!search().searching()) search().enterSearch();
    type(QStringLiteral("cat"));
    wait(GallerySearch::kDebounce);
    QWidget* content = level->currentBody();
    ASSERT_TRUE(content == level->grid() || content == level->list()) << c.what;
    QWidget* target = static_cast<QAbstractScrollArea*>(content)->viewport();
    QPoint at(int(width / 2 - c.dx / 2), target->height() / 2);
    at.setX(std::clamp(at.x(), 10, target->width() - 10));
    QTest::touchEvent(target, touchscreen).press(0, at);
    for (int i = 1; i <= c.steps; ++i) {
      clock.advance(20ms);
      QTest::touchEvent(target, touchscreen).move(0, at + QPoint(int(std::lround(c.dx * i / c.steps)), 0));
    }
    QTest::touchEvent(target, touchscreen).release(0, at + QPoint(int(std::lround(c.dx)), 0));
    wait(500ms);
    EXPECT_EQ(search().searching(), !c.closes) << c.what;
  }
}

TEST_F(SearchControlsTest, FilesScopeLineAndReturnRetryingAFailedSearch) {
  open(GalleryMode::files);
  auto* scope = level->findChild<QWidget*>(QStringLiteral("gallerySearchScope"));
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->isVisible());
  EXPECT_FALSE(level->findChild<QWidget*>(QStringLiteral("gallerySearchModes"))->isVisible());
  // Return without a failed search does nothing.
  auto* field = level->findChild<QLineEdit*>(QStringLiteral("gallerySearchField"));
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_TRUE(vault->nameSearches.isEmpty());

  // A failed search shows its retry; Return runs the same text again.
  vault->fail = true;
  QTest::keyClicks(field, QStringLiteral("notes"));
  wait(GallerySearch::kDebounce);
  ASSERT_EQ(vault->nameSearches, QStringList{"notes"});
  ASSERT_TRUE(search().currentFileSearchFailure().has_value());
  EXPECT_NE(level->findChild<QWidget*>(QStringLiteral("gallerySearchRetry")), nullptr);
  vault->fail = false;
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(vault->nameSearches, (QStringList{"notes", "notes"}));
  EXPECT_FALSE(search().currentFileSearchFailure().has_value());
  // Once it ran, Return does nothing more.
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(vault->nameSearches.size(), 2);
}

}  // namespace
}  // namespace orlimar
