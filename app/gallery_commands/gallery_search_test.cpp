/*
 * Drives the search bar of gallery screens against a real vault and checks which items each screen
 * shows. Text goes in through acceptSearchInput, waits out a debounce on a fake clock, reaches the
 * vault as a searchNames call and comes back as lastQuery and the shown items. A forwarding vault
 * sits in between to record the calls and to delay or fail their answers. Time moves when a test
 * advances the clock, so a test types, advances, then waits for the answer before it looks at the
 * screen. The foreground flag, the lifecycle state, the application vault and the count of open
 * search bars are shared between the screens of a test.
 */
#include "gallery_commands/gallery_search.h"
#include "support/wait_until.h"

#include "engine/async/frame_scheduler.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/testkit/fake_clock.h"
#include "engine/testkit/settle.h"
#include "gallery/gallery_screen.h"
#include "gallery_commands/gallery_commands.h"
#include "gallery_commands/gallery_commands_install.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "session/session_flags.h"
#include "settings/settings.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace orlimar {
namespace {

using engine::testkit::settle;

using namespace std::chrono_literals;
using testing::await;

// A real vault whose name searches are recorded, and held or failed when told.
class SearchVault final : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;

  // Held through shared_ptr, so a reference such as *calls[0] stays valid while later searches
  // grow the vector. The arguments are kept as the search passed them, because release() repeats
  // the search from them.
  struct Call {
    QString parentId;
    QString query;
    bool media = false;
    uint8_t hiddenMode = 0;
    engine::Promise<VaultNameSearch> promise;
  };
  // Leaves each new search unanswered until release() is called for it. When fail is set as well,
  // fail wins, since it is checked first.
  bool hold = false;
  bool fail = false;
  std::vector<std::shared_ptr<Call>> calls;

  engine::Future<VaultNameSearch> searchNames(const QString& parentId, const QString& query, bool media,
                                              uint8_t hiddenMode, const std::optional<uint32_t>& limit) override {
    auto call = std::make_shared<Call>(Call{parentId, query, media, hiddenMode, {}});
    // Recorded before the outcome is chosen, so held and failed searches count in calls too.
    calls.push_back(call);
    if (fail)
      return engine::makeFailedFuture<VaultNameSearch>(std::make_exception_ptr(std::runtime_error("search failed")));
    if (!hold) return ForwardingVault::searchNames(parentId, query, media, hiddenMode, limit);
    return call->promise.future();
  }
  // Answers a held call with what the real vault finds.
  void release(Call& call) {
    // The qualified call goes past the override, so releasing adds no entry to calls. The real
    // search runs now, not when the screen asked, and without the limit the screen may have
    // passed.
    call.promise.setValue(
        await(ForwardingVault::searchNames(call.parentId, call.query, call.media, call.hiddenMode, std::nullopt)));
  }
};

class GallerySearchTest : public ::testing::Test {
 protected:
  // The wrapper must be in place as the application vault, and the settings provided on the host,
  // before level() builds a screen on that host. The locale scope is created just when no instance
  // exists yet.
  void SetUp() override {
    installGalleryCommands();
    if (!LocaleScope::instance()) locale_ = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    vault = std::make_shared<SearchVault>(real.vault);
    appVault() = vault;
    settings_ = std::make_unique<SettingsController>(std::make_shared<testing::MemoryPreferences>());
    host_ = std::make_unique<QWidget>();
    SettingsScope::provide(host_.get(), settings_.get());
    host_->resize(1000, 800);
    host_->show();
  }
  void TearDown() override {
    // Screens go before their host: a QWidget deletes its children, so a host destroyed first
    // would leave the unique_ptrs in levels_ to delete the same screens again.
    levels_.clear();
    host_.reset();
    appVault() = nullptr;
    // The lifecycle object outlives the fixture, so a test that stopped after reporting paused
    // would otherwise pass that state on to the next one.
    AppLifecycle::instance().report(AppLifecycleState::resumed);
  }

  // Imports through the real vault rather than the recording one and waits for the result. Files
  // must be added before level() opens the screen that is expected to list them.
  QString add(const QString& parent, const QString& name) {
    return await(real.vault->importBytes(parent, name, QByteArrayLiteral("text"), 1000,
                                         std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), 2));
  }
  QString folder(const QString& parent, const QString& name) { return await(real.vault->createFolder(parent, name)); }

  // An empty path opens the root. The returned reference survives further level() calls, because
  // the vector holds pointers, and ends with levels_.clear(). It returns after the first listing
  // has loaded, so names can be compared at once.
  GalleryScreen& level(GalleryMode mode, std::vector<GalleryFolderEntry> path = {},
                       HiddenVisibility visibility = HiddenVisibility::exclude) {
    levels_.push_back(
        std::make_unique<GalleryScreen>(vault, mode, visibility, std::move(path), false, clock, host_.get()));
    GalleryScreen& shown = *levels_.back();
    shown.resize(1000, 800);
    shown.show();
    testsupport::waitUntil([&] { return !shown.state().loading; });
    settle();
    return shown;
  }
  static GallerySearch& search(GalleryScreen& level) { return GalleryCommands::of(level)->search(); }
  // Types text and lets the debounce run the search to its end.
  void type(GalleryScreen& level, const QString& text) {
    // Needs a vault that answers: with hold set, lastQuery would not reach the text and the wait
    // could not succeed. A failed search does end the wait, as it updates lastQuery too.
    search(level).acceptSearchInput({text});
    clock.advance(GallerySearch::kDebounce);
    searched(level, text);
  }
  // Waits for the vault's answer to the search of text.
  static void searched(GalleryScreen& level, const QString& text) {
    // lastQuery holds the normalized text, so "YH" is awaited as "yh" and "A " as "a". If the same
    // query was answered before, the condition is already true and this does not wait for a new
    // answer.
    testsupport::waitUntil([&] { return search(level).lastQuery() == text.trimmed().toLower(); });
    settle();
  }
  static QStringList shownNames(const GalleryScreen& level) {
    QStringList out;
    for (const VaultItem& v : *level.state().shownItems) out << v.name;
    return out;
  }
  // Members are destroyed in reverse order, so the screens go first and the clock, which they use,
  // goes after them. Keep the clock above scopedClock and foreground above the probe that reads
  // it.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  bool foreground = true;
  // The probe reads the flag on each call, so a test changes the answer by assigning foreground.
  engine::ScopedOverride<std::function<bool()>> foregroundProbe{engine::platformHooks().foreground,
                                                                std::function<bool()>([this] { return foreground; })};
  testing::RealVault real;
  std::shared_ptr<SearchVault> vault;
  std::unique_ptr<LocaleScope> locale_;
  std::unique_ptr<SettingsController> settings_;
  std::unique_ptr<QWidget> host_;
  std::vector<std::unique_ptr<GalleryScreen>> levels_;
};

TEST_F(GallerySearchTest, EnterAndExitResetEverythingAndCountOpenBars) {
  add(QString(), QStringLiteral("alpha.txt"));
  add(QString(), QStringLiteral("beta.txt"));
  GalleryScreen& files = level(GalleryMode::files);
  GalleryScreen& photos = level(GalleryMode::media);
  GallerySearch& s = search(files);
  ASSERT_EQ(shownNames(files).size(), 2);

  s.enterSearch();
  search(photos).enterSearch();
  EXPECT_TRUE(files.state().searching);
  EXPECT_EQ(GallerySearch::galleryChromeDepth().value(), 2);
  EXPECT_FALSE(s.searchMode());  // an empty field keeps the listing
  EXPECT_EQ(shownNames(files).size(), 2);

  s.acceptSearchInput({QStringLiteral("alp")});
  EXPECT_TRUE(s.fileSearchPending());
  EXPECT_TRUE(shownNames(files).isEmpty());  // nothing while the search is pending
  // Checks the edge of the debounce: one millisecond short of it the vault has not been asked, and
  // the last millisecond starts the search.
  clock.advance(GallerySearch::kDebounce - 1ms);
  EXPECT_TRUE(vault->calls.empty());
  clock.advance(1ms);
  searched(files, QStringLiteral("alp"));
  ASSERT_EQ(vault->calls.size(), 1u);
  EXPECT_EQ(vault->calls[0]->query, QStringLiteral("alp"));
  EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("alpha.txt")});
  EXPECT_EQ(s.lastQuery(), QStringLiteral("alp"));

  // Both counters are read before the exit to show that leaving the search moves them on, which
  // sets the closed search apart from later ones.
  const auto entry = s.searchEntryGen();
  const auto gen = s.searchGen();
  s.exitSearch();
  EXPECT_FALSE(files.state().searching);
  EXPECT_TRUE(s.field().text.isEmpty());
  EXPECT_TRUE(s.lastQuery().isEmpty());
  EXPECT_TRUE(files.state().searchResults->empty());
  EXPECT_GT(s.searchEntryGen(), entry);
  EXPECT_GT(s.searchGen(), gen);
  EXPECT_EQ(shownNames(files).size(), 2);
  EXPECT_EQ(GallerySearch::galleryChromeDepth().value(), 1);

  // The animated close closes once, after its animation.
  search(photos).exitSearchAnimated();
  // The second call comes while the first animation is still running. Counting the close twice
  // would take the depth from 1 to below 0 instead of to 0.
  search(photos).exitSearchAnimated();
  EXPECT_TRUE(photos.state().searching);
  clock.advance(GallerySearch::kCloseAnimation);
  EXPECT_FALSE(photos.state().searching);
  EXPECT_EQ(GallerySearch::galleryChromeDepth().value(), 0);

  // An emptied text runs at once and shows the listing again.
  s.enterSearch();
  type(files, QStringLiteral("beta"));
  // Two spaces trim to an empty query. The clock is not advanced here, so the listing returns
  // without the debounce.
  s.acceptSearchInput({QStringLiteral("  ")});
  settle();
  EXPECT_TRUE(s.lastQuery().isEmpty());
  EXPECT_EQ(shownNames(files).size(), 2);
  // The files bar is still open, so destroying its screen must give its count back, from 1 to 0.
  // The references files and s are dangling from here on.
  levels_.clear();
  EXPECT_EQ(GallerySearch::galleryChromeDepth().value(), 0);
}

TEST_F(GallerySearchTest, OnlyTheNewestQueryIsShown) {
  add(QString(), QStringLiteral("ab.txt"));
  add(QString(), QStringLiteral("abc.txt"));
  GalleryScreen& files = level(GalleryMode::files);
  GallerySearch& s = search(files);
  s.enterSearch();
  vault->hold = true;

  // Typing within the debounce runs one search, for the last text.
  s.acceptSearchInput({QStringLiteral("a")});
  // The wait for "a" has begun but not ended. Typing "ab" starts it over, so the full debounce
  // that follows yields one call, not two.
  clock.advance(100ms);
  s.acceptSearchInput({QStringLiteral("ab")});
  clock.advance(GallerySearch::kDebounce);
  ASSERT_EQ(vault->calls.size(), 1u);
  EXPECT_EQ(vault->calls[0]->query, QStringLiteral("ab"));

  s.acceptSearchInput({QStringLiteral("abc")});
  clock.advance(GallerySearch::kDebounce);
  ASSERT_EQ(vault->calls.size(), 2u);
  // The newer answer lands first; the late answer for "ab" is dropped.
  vault->release(*vault->calls[1]);
  // Lets the answer for "abc" arrive before the older one is released, which fixes the order being
  // tested.
  settle();
  vault->release(*vault->calls[0]);
  settle();
  EXPECT_EQ(s.lastQuery(), QStringLiteral("abc"));
  EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("abc.txt")});

  // A privacy change while a search waits drops it too.
  s.acceptSearchInput({QStringLiteral("ab")});
  clock.advance(GallerySearch::kDebounce);
  ASSERT_EQ(vault->calls.size(), 3u);
  // No newer text was typed, so "ab" is still the latest query. The changed epoch alone makes its
  // answer stale, and lastQuery stays "abc".
  ++files.state().privacyEpoch;
  vault->release(*vault->calls[2]);
  settle();
  EXPECT_EQ(s.lastQuery(), QStringLiteral("abc"));
}

TEST_F(GallerySearchTest, ADraftIsRememberedInTheBackgroundAndResumedOrInterrupted) {
  add(QString(), QStringLiteral("report.txt"));
  GalleryScreen& files = level(GalleryMode::files);
  GallerySearch& s = search(files);
  s.enterSearch();

  // Both passes use the same screen. The first returns from the background undisturbed, the second
  // has a lock in between.
  for (const bool lockedMeanwhile : {false, true}) {
    SCOPED_TRACE(lockedMeanwhile);
    s.acceptSearchInput({QStringLiteral("rep")});
    // The application leaves the foreground before the debounce ran: the text is remembered.
    foreground = false;
    AppLifecycle::instance().report(AppLifecycleState::paused);
    ASSERT_NE(s.pendingSearchInput(), nullptr);
    clock.advance(GallerySearch::kDebounce);
    EXPECT_TRUE(vault->calls.empty());
    if (lockedMeanwhile) {
      // The lock is already lifted when the application returns, so the draft must be revoked by
      // the lock having happened, not by the state found on resume.
      appPrivacyLocked().setValue(true);
      appPrivacyLocked().setValue(false);
    }

    foreground = true;
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    // The frame is pumped by hand before the remembered text is expected to be taken up or
    // dropped.
    engine::FrameScheduler::instance().pumpFrame();
    settle();
    EXPECT_EQ(s.pendingSearchInput(), nullptr);
    if (!lockedMeanwhile) {
      // Resumed: the search runs after its debounce.
      clock.advance(GallerySearch::kDebounce);
      searched(files, QStringLiteral("rep"));
      ASSERT_EQ(vault->calls.size(), 1u);
      EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("report.txt")});
    } else {
      // Revoked by the lock: never resumed, the field's text is an interrupted draft.
      clock.advance(GallerySearch::kDebounce);
      EXPECT_TRUE(vault->calls.empty());
      EXPECT_TRUE(s.searchDraftInterrupted());
      EXPECT_TRUE(s.searchMode());
      EXPECT_TRUE(shownNames(files).isEmpty());
      // Its button searches the text again.
      s.onSearchChanged(s.field().text);
      clock.advance(GallerySearch::kDebounce);
      searched(files, QStringLiteral("rep"));
      EXPECT_FALSE(s.searchDraftInterrupted());
      EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("report.txt")});
    }
    // Empties the field and the record, so the next pass can again expect no calls while in the
    // background.
    s.clearSearchInput();
    vault->calls.clear();
  }
}

TEST_F(GallerySearchTest, HiddenModeValueOfNameSearch) {
  // Outside the hidden tree the three visibilities map to 0, 1 and 2. Inside it, only maps to 1
  // instead of 2, while the other two keep their values.
  const struct {
    bool hiddenTree;
    HiddenVisibility visibility;
    uint8_t expected;
  } cases[] = {
      {false, HiddenVisibility::exclude, 0}, {false, HiddenVisibility::include, 1}, {false, HiddenVisibility::only, 2},
      {true, HiddenVisibility::exclude, 0},  {true, HiddenVisibility::include, 1},  {true, HiddenVisibility::only, 1},
  };
  const QString hidden = folder(QString(), QStringLiteral(".private"));
  const QString plain = folder(QString(), QStringLiteral("plain"));
  for (const auto& c : cases) {
    const std::vector<GalleryFolderEntry> path{c.hiddenTree ? GalleryFolderEntry{hidden, QStringLiteral(".private")}
                                                            : GalleryFolderEntry{plain, QStringLiteral("plain")}};
    GalleryScreen& l = level(GalleryMode::files, path, c.visibility);
    // The value follows from the path and the visibility, so it is read without opening the search
    // or typing.
    EXPECT_EQ(search(l).nameSearchHiddenModeValue(), c.expected) << c.hiddenTree << int(c.visibility);
  }
}

TEST_F(GallerySearchTest, NameSearchRanksPinyinAndKeepsToTheLevel) {
  // The pinyin of this name is yin hang ka, with the initials yhk, which begin with the query
  // "yh". The name bank.txt has no such match, and yh.pvsecret would match by its text but must be
  // left out.
  add(QString(), QStringLiteral("银行卡.txt"));
  add(QString(), QStringLiteral("yh notes.txt"));
  add(QString(), QStringLiteral("bank.txt"));
  add(QString(), QStringLiteral("yh.pvsecret"));
  const QString hidden = folder(QString(), QStringLiteral(".private"));
  add(hidden, QStringLiteral("yh secret.txt"));
  GalleryScreen& files = level(GalleryMode::files);
  GallerySearch& s = search(files);
  s.enterSearch();

  // A Latin query finds the Chinese name by its initials; the exact start ranks first; password
  // files and the hidden tree stay out.
  type(files, QStringLiteral("YH"));
  EXPECT_EQ(shownNames(files), (QStringList{QStringLiteral("yh notes.txt"), QStringLiteral("银行卡.txt")}));
  // A query with CJK characters takes only the vault's own matches.
  type(files, QStringLiteral("银行"));
  EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("银行卡.txt")});
  type(files, QStringLiteral("zzz"));
  EXPECT_TRUE(shownNames(files).isEmpty());
  // A query without matches still counts as searching, so the screen stays empty rather than
  // falling back to the listing.
  EXPECT_TRUE(s.searchMode());

  // Inside the hidden folder, showing only hidden items, the vault is asked with mode 1.
  GalleryScreen& inside = level(GalleryMode::files, {{hidden, QStringLiteral(".private")}}, HiddenVisibility::only);
  search(inside).enterSearch();
  // Drops the calls made by the root screen, so the count below covers this level alone.
  vault->calls.clear();
  type(inside, QStringLiteral("yh"));
  ASSERT_EQ(vault->calls.size(), 1u);
  EXPECT_EQ(vault->calls[0]->hiddenMode, 1);
  EXPECT_EQ(vault->calls[0]->parentId, hidden);
  EXPECT_EQ(shownNames(inside), QStringList{QStringLiteral("yh secret.txt")});
}

TEST_F(GallerySearchTest, AFailedFilesSearchIsShownWhileTheFieldHoldsItsText) {
  add(QString(), QStringLiteral("a.txt"));
  GalleryScreen& files = level(GalleryMode::files);
  GallerySearch& s = search(files);
  s.enterSearch();
  vault->fail = true;
  type(files, QStringLiteral("A "));
  ASSERT_TRUE(s.currentFileSearchFailure());
  // A failure is identified by the generation of the search that failed, and it is current while
  // that generation is.
  EXPECT_EQ(*s.currentFileSearchFailure(), s.searchGen());
  EXPECT_TRUE(shownNames(files).isEmpty());
  auto retry = s.fileSearchRetryAction();
  ASSERT_TRUE(retry);

  // The retry succeeds and forgets the failure.
  vault->fail = false;
  retry();
  // Waits for the failure to go, because lastQuery is already "a" from the failed attempt and
  // would end the wait too early.
  testsupport::waitUntil([&] { return !s.currentFileSearchFailure(); });
  settle();
  EXPECT_FALSE(s.currentFileSearchFailure());
  EXPECT_EQ(shownNames(files), QStringList{QStringLiteral("a.txt")});

  // Editing the text hides a failure at once; clearing forgets it.
  vault->fail = true;
  type(files, QStringLiteral("ab"));
  ASSERT_TRUE(s.currentFileSearchFailure());
  // The clock stands still here: the failure and its retry action vanish with the edit itself,
  // before any new search has run.
  s.acceptSearchInput({QStringLiteral("abc")});
  EXPECT_FALSE(s.currentFileSearchFailure());
  EXPECT_FALSE(s.fileSearchRetryAction());
  s.clearSearchInput();
  s.acceptSearchInput({QStringLiteral("abc")});
  EXPECT_FALSE(s.currentFileSearchFailure());

  // The Photos section shows no failure.
  GalleryScreen& photos = level(GalleryMode::media);
  search(photos).enterSearch();
  // The vault is still set to fail, so this search fails as well. The lastQuery check below shows
  // that it ran to its end and that the missing failure is not just a search still pending.
  type(photos, QStringLiteral("a"));
  EXPECT_FALSE(search(photos).currentFileSearchFailure());
  EXPECT_EQ(search(photos).lastQuery(), QStringLiteral("a"));
}

}  // namespace
}  // namespace orlimar
