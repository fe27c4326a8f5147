// The bars above a level on a real vault: which bar shows, the normal bar's
// actions, caption and view options by the level's state, the selection bar by
// selection, hidden mode, width and a running share, the background menu, the
// import stop button, and the sync badge from a scripted sync state.
#include "gallery_commands/gallery_app_bars.h"

#include "engine/platform/scoped_override.h"
#include "gallery/gallery_level_testkit.h"
#include "gallery/gallery_scroll_aids.h"
#include "gallery/gallery_sort.h"
#include "gallery/gallery_view_modes.h"
#include "vault_ui/vault_local.h"
#include "gallery_commands/gallery_bar_button.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_hooks.h"
#include "gallery_commands/gallery_commands_install.h"
#include "gallery_commands/gallery_search.h"
#include "gallery_commands/gallery_selection_control.h"
#include "gallery_commands/gallery_sync_badge.h"
#include "l10n/locale_scope.h"
#include "l10n/texts.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "shell/dialogs/async_controls.h"
#include "shell/feedback/app_busy.h"
#include "vault/sync_services.h"
#include "vault/vault_hooks.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QStackedLayout>

#include <limits>

namespace orlimar {
namespace {

using testing::await;

// Flattens menu entries to strings so that one list comparison covers their order, grouping and
// wording: a separator becomes "—", a header "[label]", anything else its label. The separator
// test comes first, so the label of a separator is ignored. Checked state is not part of the
// result.
QStringList labelsOf(const std::vector<VaultSheetAction>& entries) {
  QStringList out;
  for (const VaultSheetAction& e : entries)
    out << (e.isSeparator ? QStringLiteral("—") : e.isHeader ? QStringLiteral("[%1]").arg(e.label) : e.label);
  return out;
}

// Keeps the given order, so comparing the result also checks the left-to-right placement that
// actionButtons() reports.
QStringList namesOf(const std::vector<QWidget*>& widgets) {
  QStringList out;
  for (QWidget* w : widgets) out << w->objectName();
  return out;
}

// Both bar button classes keep their own action state, so that is asked instead of
// QWidget::isEnabled(); the async button is asked through the button it wraps. Other widgets fall
// back to the plain widget flag.
bool enabled(QWidget* button) {
  if (auto* action = qobject_cast<VaultActionButton*>(button)) return action->isActionEnabled();
  if (auto* async = qobject_cast<VaultAsyncIconButton*>(button)) return async->button()->isActionEnabled();
  return button->isEnabled();
}

// Builds photo0, photo1, … with distinct ids and times 1000, 2000, …; a count of 0 gives an empty
// list.
std::vector<VaultItem> photos(int count) {
  std::vector<VaultItem> out;
  for (int i = 0; i < count; ++i) {
    VaultItem item;
    item.id = QStringLiteral("photo%1").arg(i);
    item.name = QStringLiteral("p%1.jpg").arg(i);
    item.size = 1000;
    // Starts at i + 1 because a time of 0 counts as no time in the date caption.
    item.addedMs = 1000 * uint64_t(i + 1);
    out.push_back(item);
  }
  return out;
}

// A folder below the section root (a folder listing, not the paged timeline).
std::vector<GalleryFolderEntry> trips() { return {{QStringLiteral("folder1"), QStringLiteral("Trips")}}; }

// The fixture of the level tests. The hooks and the unlock flag it sets are shared by the whole
// process, so what the constructor puts in place is taken back in the destructor.
class AppBarsTest : public ::testing::Test {
 protected:
  AppBarsTest() {
    installGalleryCommands();
    appUnlocked().setValue(true);
    // Move and share are replaced by futures that are already complete, so pressing their buttons
    // or entries moves and shares nothing.
    galleryCommandHooks().moveTo = [](LibraryLevel&, QStringList) { return engine::makeReadyFuture(); };
    galleryCommandHooks().shareItems = [](QWidget*, std::vector<VaultItem>, QWidget*) {
      return engine::makeReadyFuture();
    };
  }
  // Also clears shareBusy, which the constructor leaves alone: the selection bar test sets it, and
  // it is cleared here even when a failed ASSERT ends that test early.
  ~AppBarsTest() override {
    appUnlocked().setValue(false);
    galleryCommandHooks().moveTo = {};
    galleryCommandHooks().shareItems = {};
    galleryCommandHooks().shareBusy = {};
  }

  // Opens a level over `items` and returns it loaded, shown and with its bars up to date. A test
  // may call it repeatedly: the levels share one vault and one host, and the returned reference
  // stays valid because levels_ holds pointers, so growing the vector does not move a screen.
  GalleryScreen& level(GalleryMode mode, std::vector<VaultItem> items, std::vector<GalleryFolderEntry> path = {},
                       HiddenVisibility visibility = HiddenVisibility::exclude, int width = 1000) {
    // Set before the screen is made, so that its first load finds these items. This replaces the
    // listing of the shared vault, also for levels opened earlier in the test.
    harness.vault->listing = std::move(items);
    // One host serves all levels of a test. The settings are provided on it before the first
    // screen is created below it.
    if (!host_) {
      host_ = std::make_unique<QWidget>();
      SettingsScope::provide(host_.get(), &harness.settings());
      host_->resize(1200, 800);
      host_->show();
    }
    levels_.push_back(std::make_unique<GalleryScreen>(harness.vault, mode, visibility, std::move(path), false,
                                                      harness.clock, host_.get()));
    GalleryScreen& shown = *levels_.back();
    // The width decides the form of the bars. At text scale 1 the limit is 150 + 320 = 470, so the
    // default of 1000 gives the wide form and the 420 used by the narrow cases the compact one.
    shown.resize(width, 700);
    shown.show();
    // Loading goes on after the constructor returns; without the wait, state().shownItems could be
    // read before the listing is there.
    testsupport::waitUntil([&] { return !shown.state().loading; });
    settle(shown);
    return shown;
  }
  // Pending work is run first and the bars are refreshed after it, since refresh() shows the state
  // as it is at that moment. Call it after changing the selection, the search or the view mode and
  // before checking a bar.
  static void settle(GalleryScreen& level) {
    engine::testkit::settle();
    GalleryCommands::of(level)->appBars().refresh();
  }
  // Items stored in the vault itself (what the paged timeline of a section root shows).
  void store(const QString& suffix, int count) {
    // Imports into the real vault behind the harness, which is separate from the scripted
    // `listing`. The files are named s0, s1, … and get rising times from 1000; each import is
    // awaited, so they are stored in this order.
    for (int i = 0; i < count; ++i)
      await(harness.real.vault->importBytes(
          QString(), QStringLiteral("s%1.%2").arg(i).arg(suffix), QByteArray("stored bytes"), uint64_t(1000 + i),
          std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 1));
  }
  static GalleryCommands& commands(GalleryScreen& level) { return *GalleryCommands::of(level); }
  static GalleryAppBars& bars(GalleryScreen& level) { return commands(level).appBars(); }
  // Waits for the mode change to complete before settling, so the caller sees the menus of the new
  // mode.
  static void setMode(GalleryScreen& level, ViewMode mode) {
    await(level.setViewMode(mode));
    settle(level);
  }
  // The indexes are positions in the shown order, not in the order the items were created. Each
  // one is toggled, so an index whose item is already selected would be deselected; start from an
  // empty selection.
  static void select(GalleryScreen& level, std::initializer_list<int> indexes) {
    GallerySelectionControl& control = commands(level).selection();
    control.enterSelectMode();
    for (int i : indexes) control.model().toggleWithAnchor((*level.state().shownItems)[std::size_t(i)].id);
    settle(level);
  }

  // The order of these members matters. They are destroyed from the last to the first: the
  // screens, then the host that is their parent, then the harness whose vault, settings and clock
  // they use. With the host destroyed first, Qt would delete the screens as its children and
  // levels_ would delete them again.
  testing::GalleryLevelHarness harness;
  std::unique_ptr<QWidget> host_;
  std::vector<std::unique_ptr<GalleryScreen>> levels_;
};

// The caption's span of dates: from the earliest to the latest time of the
// visible items, whatever their order, in four forms by what they share.
TEST(GalleryDateRange, EarliestToLatestInFourForms) {
  // Noon local time, far enough from midnight that an hour's clock change cannot move the time to
  // another day.
  const auto at = [](int y, int m, int d) {
    return qint64(QDateTime(QDate(y, m, d), QTime(12, 0)).toMSecsSinceEpoch());
  };
  // An origin of 0 means the photo has no time of origin.
  const auto photo = [](qint64 added, qint64 origin = 0) {
    VaultItem item;
    item.name = QStringLiteral("p.jpg");
    item.addedMs = uint64_t(added);
    item.originMs = uint64_t(origin);
    return item;
  };
  // Has neither an added nor an origin time, so it must not pull the start of a span down to 1970.
  VaultItem untimed = photo(0);
  struct Case {
    const char* what;
    std::vector<VaultItem> items;
    const char* tag;
    std::optional<QString> text;
  };
  // The form follows the largest part both ends share, and the second end leaves that part out.
  // March 7, none, March 3 and March 5 give 3 as minimum and 7 as maximum, hence "March 3, 2024 –
  // 7". In the years case the first and last items are both from 2025, yet the span is 2024 –
  // 2026.
  const std::vector<Case> cases = {
      {"one day", {photo(at(2024, 3, 3)), photo(at(2024, 3, 3))}, "en", QStringLiteral("March 3, 2024")},
      {"one month, the latest first",
       {photo(at(2024, 3, 7)), untimed, photo(at(2024, 3, 3)), photo(at(2024, 3, 5))},
       "en",
       QString::fromUtf8("March 3, 2024 \u2013 7")},
      {"one year", {photo(at(2024, 3, 5)), photo(at(2024, 5, 1))}, "en", QString::fromUtf8("March 2024 \u2013 May")},
      {"years: the minimum and maximum, not the ends",
       {photo(at(2025, 1, 1)), photo(at(2024, 3, 5)), photo(at(2026, 12, 18)), photo(at(2025, 6, 1))},
       "en",
       QString::fromUtf8("2024 \u2013 2026")},
      {"Japanese", {photo(at(2024, 3, 5)), photo(at(2024, 5, 1))}, "ja", QString::fromUtf8("2024年3月 \u2013 5月")},
      {"no time at all", {untimed, untimed}, "en", std::nullopt},
  };
  // The range includes its last index, hence size - 1. Both origin settings are off, so these
  // cases use the added time.
  for (const Case& c : cases)
    EXPECT_EQ(galleryDateRangeText(c.items, 0, qint64(c.items.size()) - 1, false, false, QString::fromLatin1(c.tag)),
              c.text)
        << c.what;
  // Only the range counts, and the time of origin when the setting says so.
  const std::vector<VaultItem> items = {photo(at(2020, 1, 1)), photo(at(2024, 3, 3), at(2019, 8, 1)),
                                        photo(at(2024, 3, 3))};
  // Indexes 1 and 2 leave out the photo of 2020; the other two were both added on March 3, so a
  // single date remains.
  EXPECT_EQ(galleryDateRangeText(items, 1, 2, false, false, "en"), QStringLiteral("March 3, 2024"));
  // With the origin setting for photos on, item 1 counts as August 2019. Item 2 has no origin and
  // falls back to its added time in 2024, so the span runs over years.
  EXPECT_EQ(galleryDateRangeText(items, 1, 2, true, false, "en"), QString::fromUtf8("2019 \u2013 2024"));
}

// Walks one level through the bar's states in sequence, each step starting from the state the
// previous one left. The selection toolbar ranks above search, and search above the normal bar.
TEST_F(AppBarsTest, TheBarFollowsSearchAndTheSelectionToolbar) {
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(4));
  GalleryAppBars& b = bars(files);
  // The level's own search bar was handed over when its commands were made.
  QWidget* searchBar = b.searchBar();
  ASSERT_NE(searchBar, nullptr);
  EXPECT_EQ(b.current(), b.normalBar());
  // A Files selection without the Select command keeps the normal bar (and counts in the caption).
  commands(files).selection().model().selectOne(files.state().shownItems->front().id);
  settle(files);
  EXPECT_EQ(b.current(), b.normalBar());
  EXPECT_EQ(b.normalBar()->caption(), texts().selectedCount(1));
  commands(files).selection().enterSelectMode();
  settle(files);
  EXPECT_EQ(b.current(), b.selectionBar());
  // Select mode is still on here. As the selection bar would win over the search bar, seeing the
  // search bar next means that entering search also ended select mode.
  commands(files).search().enterSearch();
  settle(files);
  EXPECT_EQ(b.current(), searchBar);
  // Selecting among the results: the selection bar stands in for the search bar, which comes back after.
  commands(files).selection().enterSelectMode();
  settle(files);
  EXPECT_EQ(b.current(), b.selectionBar());
  // Ends selecting but leaves search open, which is why the search bar returns and not the normal
  // one.
  commands(files).selection().exitSelectInline();
  settle(files);
  EXPECT_EQ(b.current(), searchBar);
  commands(files).search().exitSearch();
  settle(files);
  EXPECT_EQ(b.current(), b.normalBar());  // leaving search clears the selection
}

// Map and the import stop button appear in none of the expected lists: these Files levels offer no
// Map and no import runs, and actionButtons() names just the buttons shown.
TEST_F(AppBarsTest, NormalBarActionsByLevel) {
  const AppLocalizations& t = texts();
  struct Case {
    const char* what;
    GalleryMode mode;
    int items;
    bool subFolder;
    int width;
    QStringList actions;
    QString title;
  };
  const QStringList wide{"gallerySelect", "galleryViewOptions", "galleryFab", "gallerySearchButton"};
  // The two conditions act separately. An empty level loses Select and Search but keeps the view
  // options and the create button; a narrow level with items loses Select alone, because it moves
  // into the menu.
  const Case cases[] = {
      {"empty root: no search, no select",
       GalleryMode::files,
       0,
       false,
       1000,
       {"galleryViewOptions", "galleryFab"},
       t.tabFiles()},
      {"root with items", GalleryMode::files, 3, false, 1000, wide, t.tabFiles()},
      {"narrow: select moves into the menu",
       GalleryMode::files,
       3,
       false,
       420,
       {"galleryViewOptions", "galleryFab", "gallerySearchButton"},
       t.tabFiles()},
      {"sub-folder: the folder's name", GalleryMode::files, 3, true, 1000, wide, QStringLiteral("Trips")},
  };
  // Each pass opens a further level on the same vault, and the ones before it stay alive until the
  // test ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GalleryFolderEntry> path;
    if (c.subFolder) path.push_back({QStringLiteral("folder1"), QStringLiteral("Trips")});
    GalleryScreen& l = level(c.mode, testing::numberedFiles(c.items), path, HiddenVisibility::exclude, c.width);
    GalleryNormalBar* bar = bars(l).normalBar();
    EXPECT_EQ(namesOf(bar->actionButtons()), c.actions);
    EXPECT_EQ(bar->title(), c.title);
    // findChild also finds hidden widgets, so a null result means that a section root has no back
    // button at all, not merely a hidden one.
    EXPECT_EQ(bar->findChild<QWidget*>(QStringLiteral("galleryBack")) != nullptr, c.subFolder);
    // The view options show the mode's icon only in the wide form of a level with items.
    EXPECT_EQ(bar->viewOptionsButton()->label(), c.items > 0 && c.width > 600 ? t.viewGroup() : QString("Show menu"));
  }
}

// Compares whole menus, separators included, so a group that drops out must take its separator
// with it. Timeline offers the thumbnail size but no sorting, and list offers sorting but no
// thumbnail size.
TEST_F(AppBarsTest, ViewOptionsByModeAndLevel) {
  const AppLocalizations& t = texts();
  const QString refresh = t.refresh();
  const QStringList hidden{"[" + t.hiddenItems() + "]", t.showHiddenFiles(), t.showOnlyHiddenFiles()};
  const QStringList sorts{"[" + t.sortBy() + "]", t.nameHint(), t.sortSize(), t.sortType(), t.sortTime()};
  // The header carries the name of the mode in effect, which lets the sub-folder case below show
  // that timeline is presented as grid.
  const auto header = [&](ViewMode mode) {
    return QStringList{"[" + t.viewGroup() + " · " + viewModeName(t, mode) + "]"};
  };
  const QString timeline = viewModeName(t, ViewMode::timeline);
  const QString grid = viewModeName(t, ViewMode::grid);
  const QString list = viewModeName(t, ViewMode::list);

  // The timeline of a section root reads stored items, not the scripted listing, so the vault
  // needs some of its own.
  store(QStringLiteral("txt"), 3);
  GalleryScreen& root = level(GalleryMode::files, testing::numberedFiles(3));
  setMode(root, ViewMode::timeline);
  // Stops here if the level is not on the paged timeline, since the menu expected next belongs to
  // that state.
  ASSERT_TRUE(root.usingPagedTimeline());
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(root), {}, false)),
            (header(ViewMode::timeline) + QStringList{timeline, grid, list, t.thumbnailSize(), "—"} + hidden +
             QStringList{"—", refresh}));
  setMode(root, ViewMode::list);
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(root), {}, false)),
            (header(ViewMode::list) + QStringList{timeline, grid, list, "—"} + hidden + QStringList{"—"} + sorts +
             QStringList{"—", refresh}));
  // The compact form puts Map and Select first.
  const std::vector<VaultSheetAction> extras{{.label = QStringLiteral("Map")}, {.label = t.select()}};
  // Three entries are taken, so the separator that closes the extras is checked too.
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(root), extras, false)).mid(0, 3),
            (QStringList{"Map", t.select(), "—"}));
  // Goes back to timeline so that the sub-folder opened next meets that setting and has to show it
  // as grid.
  setMode(root, ViewMode::timeline);

  // A sub-folder offers grid and list only and shows the timeline setting as grid.
  GalleryScreen& sub =
      level(GalleryMode::files, testing::numberedFiles(2), {{QStringLiteral("f1"), QStringLiteral("Trips")}});
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(sub), {}, false)).mid(0, 4),
            (header(ViewMode::grid) + QStringList{grid, list, t.thumbnailSize()}));

  // An empty level: the hidden entries, Paste when the clipboard has media, Refresh.
  galleryCommandHooks().pasteFromSystemClipboard = [](LibraryLevel&) { return engine::makeReadyFuture(); };
  // Paste is expected with both conditions met: the hook is set and the clipboard is said to hold
  // media (the last argument of viewOptionsEntries).
  GalleryScreen& empty = level(GalleryMode::files, {}, trips());
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(empty), {}, true)),
            (hidden + QStringList{"—", t.paste(), "—", refresh}));
  // The fixture's destructor does not clear this hook, so the test does it.
  galleryCommandHooks().pasteFromSystemClipboard = {};
  await(harness.settings().setShowHiddenEntry(false));
  // With the hidden group switched off and no Paste, Refresh stands alone without a separator
  // before it.
  EXPECT_EQ(labelsOf(viewOptionsEntries(commands(empty), {}, false)), QStringList{refresh});
}

// Opens the level with hidden items included, so that the checked hidden choice is "show hidden"
// and not the absence of one.
TEST_F(AppBarsTest, TheCheckedViewModeAndHiddenChoices) {
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(2), {}, HiddenVisibility::include);
  const std::vector<VaultSheetAction> entries = viewOptionsEntries(commands(files), {}, false);
  QStringList checked;
  // `selected` is optional: entries that are not choices carry no value and count as unchecked.
  for (const VaultSheetAction& e : entries)
    if (e.selected.value_or(false)) checked << e.label;
  // The current mode and the hidden choice (and the current sort order).
  EXPECT_EQ(checked.mid(0, 2), (QStringList{viewModeName(texts(), ViewMode::grid), texts().showHiddenFiles()}));
}

// Uses the plain engine settle and not the fixture's, which would refresh the bars itself; the new
// texts must arrive without a call to refresh(). texts() is read again after each change instead
// of being kept in a reference.
TEST_F(AppBarsTest, TheBarsFollowALanguageChange) {
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(2));
  GalleryNormalBar* bar = bars(files).normalBar();
  auto* search = bar->findChild<VaultActionButton*>(QStringLiteral("gallerySearchButton"));
  ASSERT_NE(search, nullptr);
  const QString english = search->label();
  LocaleScope::instance()->setRequestedLanguage(QStringLiteral("de"));
  engine::testkit::settle();
  EXPECT_EQ(search->label(), texts().search());
  EXPECT_NE(search->label(), english);
  EXPECT_EQ(bar->title(), texts().tabFiles());
  // The language applies to the whole process, so it is set back for the tests that follow.
  LocaleScope::instance()->setRequestedLanguage(QStringLiteral("en"));
  engine::testkit::settle();
  EXPECT_EQ(search->label(), english);
}

// The caption is read straight after each value is set, with no refresh() between, so it has to
// follow the progress values by itself.
TEST_F(AppBarsTest, TheCaptionCountsAndFollowsThisSectionsProgressOnly) {
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(3));
  GalleryNormalBar* bar = bars(files).normalBar();
  EXPECT_EQ(bar->caption(), texts().itemsCount(3));
  // Marks the app as busy until the end of the test; the progress values alone are set by hand
  // below.
  const BusyHold hold = AppBusyState::instance().hold();
  appProgressLabel().setValue(QStringLiteral("Importing"));
  appProgress().setValue(0.42);
  appProgressMode().setValue(GalleryMode::media);
  EXPECT_EQ(bar->caption(), texts().itemsCount(3));  // another section's import
  appProgressMode().setValue(GalleryMode::files);
  // The fraction 0.42 becomes a whole percentage, set off from the label by two spaces.
  EXPECT_EQ(bar->caption(), QStringLiteral("Importing  42%"));
  // These values are shared by the process; left as they are, they would show up in the captions
  // of later tests.
  appProgressMode().setValue(std::nullopt);
  appProgressLabel().setValue(QString());
  appProgress().setValue(0);
}

// Counts the calls and never finishes by itself, so the run stays the active import after the
// first stop and a second press can be tried on it.
class StoppableImport final : public ActiveImport {
 public:
  int stops = 0;
  void stop() override { ++stops; }
};

TEST_F(AppBarsTest, TheStopButtonStopsARunOnce) {
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(2));
  GalleryNormalBar* bar = bars(files).normalBar();
  auto* stop = bar->findChild<VaultActionButton*>(QStringLiteral("galleryImportStop"));
  ASSERT_NE(stop, nullptr);
  // isHidden() is asked instead of isVisible() because it tells whether the button itself was
  // hidden, whatever the state of its parents.
  EXPECT_TRUE(stop->isHidden());
  auto run = std::make_shared<StoppableImport>();
  AppBusyState::instance().activeImport().setValue(run);
  EXPECT_FALSE(stop->isHidden());
  // The first press calls stop() once, writes the "stopping" text into the shared progress label
  // and disables the button; the import is still active at that point.
  stop->activate();
  engine::testkit::settle();
  EXPECT_EQ(run->stops, 1);
  EXPECT_EQ(appProgressLabel().value(), texts().importStopping());
  EXPECT_FALSE(stop->isActionEnabled());
  // The same run is still active but its button is disabled, so this press must leave the count at
  // 1.
  stop->activate();
  engine::testkit::settle();
  EXPECT_EQ(run->stops, 1);
  // Without an active import the button hides again. The label is cleared separately because the
  // press above wrote to it.
  AppBusyState::instance().activeImport().setValue(nullptr);
  appProgressLabel().setValue(QString());
  EXPECT_TRUE(stop->isHidden());
}

// Each case gives the buttons shown and, apart from them, those that can be pressed, since a
// button without a use for the selection stays in place but disabled.
TEST_F(AppBarsTest, SelectionBarBySelectionHiddenModeWidthAndShare) {
  const AppLocalizations& t = texts();
  struct Case {
    const char* what;
    HiddenVisibility visibility;
    int width;
    std::vector<int> selected;
    bool shareBusy;
    QString title;
    QStringList actions;
    QStringList enabledActions;
  };
  const QStringList wide{"gallerySelectionHide", "gallerySelectionToggleAll", "gallerySelectionShare",
                         "gallerySelectionMove", "gallerySelectionDelete"};
  // With nothing selected the wide bar keeps its toggle live. The compact bar has no toggle
  // button, so More takes that part and stays enabled while Share does not.
  const Case cases[] = {
      {"wide, two selected", HiddenVisibility::exclude, 1000, {0, 1}, false, t.selectedCount(2), wide, wide},
      {"wide, none selected: only the toggle",
       HiddenVisibility::exclude,
       1000,
       {},
       false,
       t.selectedCount(0),
       wide,
       {"gallerySelectionToggleAll"}},
      {"hidden items shown: the commands move into More",
       HiddenVisibility::include,
       1000,
       {0},
       false,
       t.selectedCount(1),
       {"gallerySelectionToggleAll", "gallerySelectionShare", "gallerySelectionMore"},
       {"gallerySelectionToggleAll", "gallerySelectionShare", "gallerySelectionMore"}},
      {"compact, none selected: More still offers select all",
       HiddenVisibility::exclude,
       420,
       {},
       false,
       t.selectedCount(0),
       {"gallerySelectionShare", "gallerySelectionMore"},
       {"gallerySelectionMore"}},
      {"a share runs: Share is busy",
       HiddenVisibility::exclude,
       1000,
       {0},
       true,
       t.selectedCount(1),
       wide,
       {"gallerySelectionHide", "gallerySelectionToggleAll", "gallerySelectionMove", "gallerySelectionDelete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the level is made, so the bar's first refresh already sees it. The flag is
    // captured by value because the fixture's levels and this hook outlive the local table of
    // cases.
    galleryCommandHooks().shareBusy = [busy = c.shareBusy](const LibraryLevel&) { return busy; };
    GalleryScreen& l = level(GalleryMode::media, photos(3), trips(), c.visibility, c.width);
    commands(l).selection().enterSelectMode();
    for (int i : c.selected)
      commands(l).selection().model().toggleWithAnchor((*l.state().shownItems)[std::size_t(i)].id);
    settle(l);
    GallerySelectionBar* bar = bars(l).selectionBar();
    // The remaining checks mean little for a bar that is not the one shown, so the test stops
    // here.
    ASSERT_EQ(bars(l).current(), bar);
    EXPECT_EQ(bar->title(), c.title);
    EXPECT_EQ(namesOf(bar->actionButtons()), c.actions);
    // Filled in button order, so enabledActions has to list its names from left to right as well.
    QStringList live;
    for (QWidget* w : bar->actionButtons())
      if (enabled(w)) live << w->objectName();
    EXPECT_EQ(live, c.enabledActions);
    EXPECT_EQ(bar->shareButton()->isBusy(), c.shareBusy);
  }
}

// One of three items is selected at first, so the toggle offers "select all"; after the first call
// it offers the opposite, and the second call empties the selection without leaving select mode.
TEST_F(AppBarsTest, ToggleAllSelectsEverythingThenNothingAndStaysInSelectMode) {
  GalleryScreen& l = level(GalleryMode::media, photos(3), trips());
  select(l, {1});
  GallerySelectionBar* bar = bars(l).selectionBar();
  auto* toggle = bar->findChild<VaultActionButton*>(QStringLiteral("gallerySelectionToggleAll"));
  EXPECT_EQ(toggle->label(), texts().selectAll());
  bar->toggleAll();
  settle(l);
  EXPECT_TRUE(bar->allSelected());
  EXPECT_EQ(toggle->label(), texts().deselectAll());
  EXPECT_EQ(bar->title(), texts().selectedCount(3));
  bar->toggleAll();
  settle(l);
  EXPECT_TRUE(commands(l).selection().model().selected().isEmpty());
  EXPECT_TRUE(commands(l).selection().model().selectMode());
}

// Covers which entries the menu has, then that an entry is tied to the selection it was built for.
TEST_F(AppBarsTest, TheMoreMenuOfTheCompactBarAndAChangedSelection) {
  GalleryScreen& l = level(GalleryMode::media, photos(3), trips(), HiddenVisibility::exclude, 420);
  select(l, {0, 1});
  GallerySelectionBar* bar = bars(l).selectionBar();
  ASSERT_TRUE(bar->compact());
  const AppLocalizations& t = texts();
  EXPECT_EQ(labelsOf(await(bar->moreEntries(true, true))),
            (QStringList{t.selectAll(), t.move(), t.hideItems(), t.delete_()}));
  // With nothing selected only the toggle is left.
  bar->toggleAll();
  // With two of three items selected, the first call selects all three and this one clears them. A
  // single call would leave everything selected.
  bar->toggleAll();
  settle(l);
  EXPECT_EQ(labelsOf(await(bar->moreEntries(true, true))), QStringList{t.selectAll()});
  // The selection is empty here, so toggling 0 and 1 selects exactly these two.
  select(l, {0, 1});

  // An entry built for one selection does nothing once the selection changed.
  int moves = 0;
  // Counts moves in a local variable; the fixture's destructor removes the hook.
  galleryCommandHooks().moveTo = [&moves](LibraryLevel&, QStringList) {
    ++moves;
    return engine::makeReadyFuture();
  };
  // Built without the toggle, so that Move is the entry at index 0.
  const std::vector<VaultSheetAction> entries = await(bar->moreEntries(false, true));
  // Takes the first item out, leaving item 1 alone: the entries above were built for {0, 1} and no
  // longer match.
  commands(l).selection().model().toggleWithAnchor(l.state().shownItems->front().id);
  entries[0].onTap();
  EXPECT_EQ(moves, 0);
  // Built anew for the selection {1}, the same command runs, which shows that the earlier tap was
  // ignored for its age and not because Move was unavailable.
  const std::vector<VaultSheetAction> fresh = await(bar->moreEntries(false, true));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].label, t.move());
  fresh[0].onTap();
  EXPECT_EQ(moves, 1);
}

// The Photos root is compared entry by entry, while the Files levels are checked just for the
// entries that depend on the section or on having items.
TEST_F(AppBarsTest, BackgroundMenuByLevel) {
  const AppLocalizations& t = texts();
  galleryCommandHooks().importFiles = [](LibraryLevel&) { return engine::makeReadyFuture(); };
  // Stored in the vault itself because the timeline set below reads from there.
  store(QStringLiteral("jpg"), 2);
  GalleryScreen& photosRoot = level(GalleryMode::media, photos(2));
  setMode(photosRoot, ViewMode::timeline);
  // The Photos root in timeline view: no new folder and no sort group.
  EXPECT_EQ(labelsOf(backgroundMenuEntries(commands(photosRoot))),
            (QStringList{t.importPhotos(), "—", t.switchView(), "—", t.select(), t.refresh()}));
  GalleryScreen& files = level(GalleryMode::files, testing::numberedFiles(2));
  const QStringList labels = labelsOf(backgroundMenuEntries(commands(files)));
  EXPECT_TRUE(labels.contains(t.newFolder()));
  EXPECT_TRUE(labels.contains(t.sortSize()));
  GalleryScreen& empty = level(GalleryMode::files, {});
  // Without items there is nothing to select or sort, so both entries must be gone.
  const QStringList bare = labelsOf(backgroundMenuEntries(commands(empty)));
  EXPECT_FALSE(bare.contains(t.select()));
  EXPECT_FALSE(bare.contains(t.sortSize()));
  // Not among the hooks the fixture clears.
  galleryCommandHooks().importFiles = {};
}

// ---- The sync badge ----------------------------------------------------------------------------

class ScriptedSync final : public SessionService, public SyncStatusSource {
 public:
  // The channel and the vault are fixed for the object's life. The badge test below makes one with
  // a null vault to stand for a mirror of another vault.
  ScriptedSync(QString channel, std::shared_ptr<AppVault> vault)
      : channel_(std::move(channel)), vault_(std::move(vault)) {}
  void dispose() override {}
  // The notifiers are handed out by reference, so a value the test sets on the public fields
  // reaches the listeners of the badge directly.
  engine::ValueNotifier<bool>& syncBusy() override { return busy; }
  engine::ValueNotifier<std::exception_ptr>& syncLastError() override { return error; }
  engine::ValueNotifier<std::optional<QDateTime>>& syncLastSuccess() override { return success; }
  QString syncChannel() const override { return channel_; }
  std::shared_ptr<AppVault> syncVault() const override { return vault_; }

  engine::ValueNotifier<bool> busy{false};
  engine::ValueNotifier<std::exception_ptr> error;
  engine::ValueNotifier<std::optional<QDateTime>> success;

 private:
  QString channel_;
  std::shared_ptr<AppVault> vault_;
};

// The test keeps a pointer to this store and changes `at` while the store is in use; location()
// returns a copy of the value at the time of the call.
class FixedLocation final : public SyncLocationStore {
 public:
  SyncLocation at;
  SyncLocation location() const override { return at; }
  // Changes nothing and reports false.
  engine::Future<bool> replaceDirectory(const SyncLocation&, const QString&, std::function<bool()>) override {
    return engine::makeReadyFuture(false);
  }
};

// Steps one badge through its states on shared objects, so the order matters: the error set midway
// stays for the rest of the test and decides the tone and what a press does later.
TEST_F(AppBarsTest, SyncBadgeStatesFromAScriptedMirror) {
  const AppLocalizations& t = texts();
  auto location = std::make_shared<FixedLocation>();
  location->at.channel = QStringLiteral("webdav");
  // The overrides last until the end of the test. The variables their lambdas refer to, `block`
  // and `syncs`, are declared before them and so are destroyed after them.
  engine::ScopedOverride locations(vaultHooks().syncLocations, std::shared_ptr<SyncLocationStore>(location));
  std::optional<SyncNetworkBlock> block;
  engine::ScopedOverride network(syncBadgeHooks().networkBlock,
                                 std::function<std::optional<SyncNetworkBlock>()>([&block] { return block; }));
  int syncs = 0;
  engine::ScopedOverride syncNow(
      syncBadgeHooks().syncNow,
      std::function<engine::Future<void>(QWidget*, QWidget*, QWidget*)>([&syncs](QWidget*, QWidget*, QWidget*) {
        ++syncs;
        return engine::makeReadyFuture();
      }));

  GalleryScreen& root = level(GalleryMode::media, photos(1));
  GallerySyncBadge* badge = bars(root).normalBar()->syncBadge();
  ASSERT_NE(badge, nullptr);
  EXPECT_FALSE(syncBadgeApplies(true));  // no controller runs

  // The badge needs both: a controller that runs and a mirror whose state it shows. The mirror has
  // the harness's vault, which is what makes manual sync apply.
  auto controller = std::make_shared<ScriptedSync>(QStringLiteral("webdav"), harness.vault);
  auto mirror = std::make_shared<ScriptedSync>(QStringLiteral("webdav"), harness.vault);
  appSyncController() = controller;
  setAppMirror(mirror);
  EXPECT_TRUE(syncBadgeApplies(true));
  bars(root).refresh();
  EXPECT_TRUE(badge->isVisible());
  EXPECT_FALSE(syncBadgeApplies(false));  // never in a sub-folder
  location->at.channel = QStringLiteral("none");
  EXPECT_FALSE(syncBadgeApplies(true));
  location->at.channel = QStringLiteral("webdav");

  // Refreshes first, because the location and the network block are plain values that announce no
  // change. Where a notifier changes instead, the checks call badge->look() directly and so also
  // cover that the badge updates by itself.
  const auto look = [&] {
    badge->refresh();
    return badge->look();
  };
  const QString now = QStringLiteral(" · ") + t.syncNow();
  EXPECT_EQ(look().text, t.syncNever() + now);
  EXPECT_EQ(look().icon, SyncBadgeIcon::cloud);
  mirror->success.setValue(QDateTime::fromMSecsSinceEpoch(1000));
  EXPECT_EQ(badge->look().text, t.syncSynced() + now);  // redrawn by the mirror's notifier
  EXPECT_EQ(badge->look().icon, SyncBadgeIcon::cloudCheck);
  // A running round replaces the earlier "synced" text and drops the "sync now" part.
  mirror->busy.setValue(true);
  EXPECT_EQ(badge->look().text, t.syncSyncing());
  EXPECT_TRUE(badge->look().busy);
  mirror->busy.setValue(false);
  // The success set earlier is still there; a later error takes precedence over it.
  mirror->error.setValue(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(badge->look().text, t.syncFailed());
  EXPECT_EQ(badge->look().icon, SyncBadgeIcon::cloudOff);
  EXPECT_EQ(badge->look().tone, SyncBadgeTone::error);
  // A metered network: the pause icon (red after a failure) and the network's text; a press syncs.
  block = SyncNetworkBlock::restricted;
  // The error is still set, which keeps the error tone, while icon and text now come from the
  // block.
  EXPECT_EQ(look().text, vaultNetworkPauseLabel(SyncNetworkBlock::restricted));
  EXPECT_EQ(badge->look().icon, SyncBadgeIcon::pause);
  EXPECT_EQ(badge->look().tone, SyncBadgeTone::error);
  // While the network is blocked, a press starts a sync even though the last round failed. Compare
  // the last press of this test, where the same error without a block starts none.
  badge->press();
  EXPECT_EQ(syncs, 1);
  // A folder on this machine never waits for the network.
  location->at.channel = QStringLiteral("folder");
  EXPECT_EQ(currentSyncBadgeState().block, std::nullopt);
  location->at.channel = QStringLiteral("webdav");
  EXPECT_EQ(currentSyncBadgeState().block, SyncNetworkBlock::restricted);
  // Lifts the block so that the states below are not covered by the pause look.
  block.reset();
  // A manual sync that has not started: the spinner and "Loading…"; the badge does not react.
  manualSyncPending().setValue(true);
  EXPECT_EQ(badge->look().text, t.loading());
  EXPECT_TRUE(badge->look().busy);
  badge->press();
  EXPECT_EQ(syncs, 1);
  manualSyncPending().setValue(false);
  // A mirror of another vault: manual sync does not apply.
  auto foreign = std::make_shared<ScriptedSync>(QStringLiteral("webdav"), nullptr);
  setAppMirror(foreign);
  EXPECT_EQ(badge->look().text, t.syncNotReady());
  EXPECT_FALSE(badge->look().enabled);
  EXPECT_EQ(badge->look().tone, SyncBadgeTone::dimmed);
  // Puts back the mirror of the open vault, so that the next look is caused by the lock alone.
  setAppMirror(mirror);
  // Privacy-locked: the dimmed cloud and the unlock text.
  appPrivacyLocked().setValue(true);
  EXPECT_EQ(badge->look().text, t.syncUnlockToStart());
  EXPECT_FALSE(badge->look().enabled);
  appPrivacyLocked().setValue(false);
  // A failed round explains itself in a snack instead of syncing.
  badge->press();
  EXPECT_EQ(syncs, 1);

  // Both are kept by the process and hold the harness's vault, so they are released before the
  // fixture goes.
  setAppMirror(nullptr);
  appSyncController() = nullptr;
}

// Checks the mapping from state to look as a function of its arguments, without a level, hooks or
// notifiers, which allows combinations such as a running round on a blocked network.
TEST_F(AppBarsTest, SyncBadgeLookTable) {
  const AppLocalizations& t = texts();
  struct Case {
    const char* what;
    SyncBadgeState state;
    SyncBadgeIcon icon;
    SyncBadgeTone tone;
    QString text;
  };
  // Starts from an open vault to which manual sync applies and lets each case change just what it
  // is about.
  const auto with = [](auto change) {
    SyncBadgeState s;
    s.vaultOpen = true;
    s.manualApplies = true;
    change(s);
    return s;
  };
  // The text and the icon are chosen separately: in the busy case the running round gives the text
  // while the block still gives the pause icon. The last case uses the default state, in which no
  // vault is open.
  const Case cases[] = {
      {"local channel never synced", with([](SyncBadgeState&) {}), SyncBadgeIcon::cloud, SyncBadgeTone::secondary,
       t.syncNever() + " · " + t.syncNow()},
      {"offline, not failed", with([](SyncBadgeState& s) { s.block = SyncNetworkBlock::offline; }),
       SyncBadgeIcon::pause, SyncBadgeTone::secondary, vaultNetworkPauseLabel(SyncNetworkBlock::offline)},
      {"busy wins over a block", with([](SyncBadgeState& s) {
         s.roundBusy = true;
         s.block = SyncNetworkBlock::lowData;
       }),
       SyncBadgeIcon::pause, SyncBadgeTone::secondary, t.syncSyncing()},
      {"no vault", SyncBadgeState{}, SyncBadgeIcon::cloud, SyncBadgeTone::dimmed, t.syncUnlockToStart()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SyncBadgeLook look = syncBadgeLook(c.state, t);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_EQ(look.tone, c.tone);
    EXPECT_EQ(look.text, c.text);
  }
}

}  // namespace
}  // namespace orlimar
