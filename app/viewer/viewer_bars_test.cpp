/*
 * Checks the viewer's day and time texts, the arithmetic behind its fades and insets, and the bars
 * and actions of a viewer opened over a vault. The text and geometry tests call plain functions
 * with fixed inputs; the others share a fixture that pushes the viewer as a route on a navigator.
 * There, the callbacks put into the request decide which buttons and menu entries exist, so each
 * test gives just what it needs. Promises held by a test keep a share or a delete running until
 * the test settles it. Animations are finished and queued events drained before most checks,
 * because the bars follow the viewer's state with a delay.
 */
#include "viewer/media_viewer_screen.h"
#include "support/wait_until.h"
#include "viewer/viewer_actions.h"
#include "viewer/viewer_badges.h"
#include "viewer/viewer_bars.h"
#include "viewer/viewer_items.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_time_texts.h"

#include "engine/platform/scoped_override.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/texts.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/spinner.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <QTimeZone>

#include <functional>

namespace orlimar {
namespace {

using testing::await;

// ---- time texts --------------------------------------------------------------------------------

TEST(ViewerTimeTexts, DayLabelsCountCalendarDaysAcrossDaylightSavingChanges) {
  // The zone is named outright so that the clock changes happen on any machine; the assert stops
  // the test where the time zone data lacks it.
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  const auto at = [&](int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min), berlin); };
  const AppLocalizations& t = texts();
  // Weekday names come from the locale of the loaded texts, so the expectations hold in whichever
  // language that is.
  const QLocale locale(t.localeTag());
  struct Case {
    QDateTime now, when;
    QString expected;
  };
  // Both moments lie shortly after midnight, where counting blocks of 24 hours goes wrong. 28
  // March 23:50 is just 23 h 40 min before the spring moment, yet two dates back, so it must get
  // its weekday and not "yesterday".
  const QDateTime afterSpring = at(2026, 3, 30, 0, 30);   // the night of 29 March has 23 hours
  const QDateTime afterAutumn = at(2026, 10, 26, 0, 10);  // the night of 25 October has 25 hours
  // Qt numbers weekdays from 1 for Monday to 7 for Sunday: 28 March and 24 October 2026 are
  // Saturdays (6), 20 October is a Tuesday (2).
  const std::vector<Case> cases{
      {afterSpring, at(2026, 3, 30, 0, 5), t.dayToday()},
      {afterSpring, at(2026, 3, 29, 0, 40), t.dayYesterday()},  // 23 h 50 min ago
      {afterSpring, at(2026, 3, 28, 23, 50), locale.dayName(6)},
      {afterAutumn, at(2026, 10, 25, 0, 0), t.dayYesterday()},  // 25 h 10 min ago
      {afterAutumn, at(2026, 10, 24, 23, 59), locale.dayName(6)},
      {afterAutumn, at(2026, 10, 20, 12, 0), locale.dayName(2)},  // six days back
  };
  for (const Case& c : cases)
    EXPECT_EQ(relativeDayLabel(c.when, c.now, t), c.expected) << c.when.toString(Qt::ISODate).toStdString();

  // A week back and tomorrow are dates, not relative words.
  for (const QDateTime& when : {at(2026, 10, 19, 12, 0), at(2026, 10, 27, 9, 0)}) {
    // 19 October is seven days before the 26th, so both are Mondays and a bare weekday would be
    // ambiguous. The date's exact form is left open; the day number has to appear in it.
    const QString label = relativeDayLabel(when, afterAutumn, t);
    EXPECT_NE(label, t.dayToday());
    EXPECT_NE(label, t.dayYesterday());
    EXPECT_TRUE(label.contains(QString::number(when.date().day()))) << label.toStdString();
  }
}

// The function takes bare milliseconds, while the expected clock times are Berlin ones, the zone
// that now carries.
TEST(ViewerTimeTexts, TimeWithinAWeekIsRelativeOtherwiseAFixedDate) {
  const QTimeZone berlin("Europe/Berlin");
  const QDateTime now(QDate(2026, 10, 26), QTime(10, 0), berlin);
  const AppLocalizations& t = texts();
  const QLocale locale(t.localeTag());
  const auto ms = [&](QDate d, QTime time) { return QDateTime(d, time, berlin).toMSecsSinceEpoch(); };
  // Zero counts as no time at all and gives an empty text, not a date in 1970.
  EXPECT_EQ(viewerTimeWeek(0, now, t), QString());
  // Hours and minutes are padded to two digits, so 8:05 reads 08:05.
  EXPECT_EQ(viewerTimeWeek(ms({2026, 10, 26}, {8, 5}), now, t), t.dayToday() + QStringLiteral(" · 08:05"));
  EXPECT_EQ(viewerTimeWeek(ms({2026, 10, 20}, {23, 0}), now, t), locale.dayName(2) + QStringLiteral(" · 23:00"));
  // Eight days back is past the six that still get a weekday alone, so the full date comes first,
  // then the weekday (a Sunday, 7) and the time.
  EXPECT_EQ(viewerTimeWeek(ms({2026, 10, 18}, {7, 9}), now, t),
            QStringLiteral("2026-10-18 · ") + locale.dayName(7) + QStringLiteral(" · 07:09"));
  EXPECT_TRUE(viewerTimeWeek(ms({2027, 1, 1}, {0, 0}), now, t).startsWith(QStringLiteral("2027-01-01 · ")))
      << "far in the future: the fixed form";
  // Adding Berlin's offset to the largest value would overflow 64 bits. Some text has to come out
  // even so; its form is left open.
  EXPECT_FALSE(viewerTimeWeek(std::numeric_limits<qint64>::max(), now, t).isEmpty());
}

// ---- geometry ----------------------------------------------------------------------------------

TEST(ViewerChromeGeometry, FadesInsetsAndPlacements) {
  struct Fade {
    double dragDy, pinch, expected;
  };
  // The drag fades by its distance over 400, in either direction: 200 gives 0.5. The pinch runs
  // from 1 down to 0.3, so 0.65 gives 0.35 / 0.7 = 0.5. With both at once the lower value wins:
  // 100 and 0.65 give 0.75 and 0.5, hence 0.5 and not their product. Drags past 400 and scales
  // above 1 are clamped.
  for (const Fade& f : std::vector<Fade>{{0, 1, 1},
                                         {200, 1, 0.5},
                                         {-200, 1, 0.5},
                                         {400, 1, 0},
                                         {900, 1, 0},
                                         {0, 0.65, 0.5},
                                         {0, 0.3, 0},
                                         {100, 0.65, 0.5},
                                         {0, 1.4, 1}})
    EXPECT_NEAR(viewerBackgroundOpacity(f.dragDy, f.pinch), f.expected, 1e-9) << f.dragDy << " " << f.pinch;

  // Hidden chrome overrides the rest: neither the inset of 10 nor the film strip counts.
  EXPECT_EQ(viewerFeedbackBottomInset(false, false, 10, true, 0), 0);
  EXPECT_EQ(viewerFeedbackBottomInset(true, false, 10, true, 0), 60 + 10 + 68) << "the film strip under a photo";
  // The 68 for the strip is not scaled by the panel's position: half open, it is gone entirely,
  // leaving 60 + 10.
  EXPECT_EQ(viewerFeedbackBottomInset(true, false, 10, true, 0.5), 70) << "the info panel replaces the strip";
  EXPECT_EQ(viewerFeedbackBottomInset(true, true, 0, false, 0), 0);
  EXPECT_FALSE(viewerIsLandscape({600, 600})) << "a square screen is portrait";
  EXPECT_TRUE(viewerIsLandscape({601, 600}));

  const QMargins safe(0, 20, 0, 30);
  // A header height of 0 means unmeasured, so 92 is kept at the top; taking the 0 literally would
  // put the card under the bar.
  EXPECT_EQ(viewerRetryCardSpace(true, 0, 140, safe), QMargins(0, 92, 0, 140)) << "header not measured yet";
  // A measured height is used as it is; the top margin of 20 is not added to it.
  EXPECT_EQ(viewerRetryCardSpace(true, 64, 140, safe), QMargins(0, 64, 0, 140));
  // Without the bars, the header and the toolbar's inset drop out and the bottom margin of 30 is
  // what remains.
  EXPECT_EQ(viewerRetryCardSpace(false, 64, 140, safe), QMargins(0, 0, 0, 30));

  const QRect area(0, 0, 800, 600);
  // QRect::bottom() is the last row inside the rectangle, so a height of 600 from 0 ends at 599.
  EXPECT_EQ(viewerVideoControlLayer(area, 128, true).bottom(), 599) << "full screen reaches the bottom edge";
  // Outside full screen the 128 is taken off the bottom: 600 - 128 = 472.
  EXPECT_EQ(viewerVideoControlLayer(area, 128, false), QRect(0, 0, 800, 472));
  // 200 - 100 would leave 100, which is raised to the minimum of 168.
  EXPECT_EQ(viewerVideoControlLayer(QRect(0, 0, 800, 200), 100, false).height(), 168) << "never below 168";
}

// ---- the screen's bars and actions -------------------------------------------------------------

struct BarsFixture : ::testing::Test {
  // The vault and the settings are declared before the host because members are destroyed in
  // reverse order: the host, with the navigator as its child, goes first, while what its screens
  // use still exists.
  testing::RealVault real;
  SettingsController settings{std::make_shared<testing::MemoryPreferences>()};
  QWidget host;
  engine::Navigator* nav = nullptr;
  QWidget* base = nullptr;
  std::vector<VaultItem> items;

  void SetUp() override {
    // The settings are provided before the navigator and any screen exist, so a screen can find
    // them from the moment it is built.
    SettingsScope::provide(&host, &settings);
    // Taller than wide, so tests start in portrait with the bottom toolbar.
    host.resize(600, 800);
    nav = new engine::Navigator(&host);
    nav->resize(host.size());
    host.show();
    // An empty page stays under the viewer, so closing the viewer has something to return to.
    base = new QWidget;
    nav->push(engine::fadeThrough(base));
    nav->finishAnimations();
  }
  // Runs before the members are destroyed, while both the host and the settings are still alive.
  void TearDown() override { SettingsScope::provide(&host, nullptr); }

  // Stores a one-byte file that is no real picture or video; its name is what makes it a photo or
  // a video here. The list is read again and sorted by name, so items[0] is the "a" file whatever
  // order the vault returns.
  void add(const QString& name) {
    await(real.vault->importBytes(QString(), name, QByteArray("x"), 5000, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::min(), 2));
    items = await(real.vault->list(QString()));
    std::sort(items.begin(), items.end(), [](const VaultItem& a, const VaultItem& b) { return a.name < b.name; });
  }
  // Copies the items as they are at this moment, so add() has to come first. No callback is set;
  // each test adds its own.
  MediaViewerRequest request(int start) {
    MediaViewerRequest r;
    r.vault = real.vault;
    r.items = items;
    r.startIndex = start;
    return r;
  }
  // Pushes the viewer as the gallery does and returns it.
  MediaViewerScreen* open(MediaViewerRequest r, engine::Future<engine::RouteResult>* closed = nullptr) {
    // The route takes the screen over, so the returned pointer may dangle once the viewer is
    // closed. A test that goes on after closing holds it in a QPointer.
    auto* screen = new MediaViewerScreen(std::move(r));
    auto pushed = nav->push(makeViewerRoute(screen));
    if (closed) *closed = pushed;
    nav->finishAnimations();
    testsupport::drainEvents();
    return screen;
  }
  // Turns separators into "|" so that one comparison covers the entries, their order and their
  // grouping.
  static std::vector<QString> labels(const std::vector<VaultSheetAction>& entries) {
    std::vector<QString> out;
    for (const auto& e : entries) out.push_back(e.isSeparator ? QStringLiteral("|") : e.label);
    return out;
  }
};

TEST_F(BarsFixture, ButtonsAndMenuEntriesFollowTheCallbacksTheOpenerGave) {
  add(QStringLiteral("a.jpg"));
  add(QStringLiteral("b.mp4"));
  const AppLocalizations& t = texts();
  const auto ready = [](const VaultItem&) { return engine::makeReadyFuture(); };

  // From the map: only sharing. One photo: no slideshow, no delete, no more button.
  MediaViewerRequest map = request(0);
  // A single item leaves nothing to step to and nothing for a slideshow to show.
  map.items = {items[0]};
  map.onShare = ready;
  MediaViewerScreen* screen = open(map);
  ViewerBars& bars = screen->bars();
  EXPECT_TRUE(bars.button(ViewerToolbarAction::share));
  EXPECT_TRUE(bars.button(ViewerToolbarAction::back));
  for (auto absent : {ViewerToolbarAction::more, ViewerToolbarAction::remove, ViewerToolbarAction::slideshow})
    EXPECT_FALSE(bars.button(absent)) << int(absent);
  ASSERT_TRUE(bars.bottomBar());
  // The arrows are built even for a lone item and merely hidden, so they can be asked without a
  // null check.
  EXPECT_FALSE(bars.previousArrow()->isVisible());
  EXPECT_FALSE(bars.nextArrow()->isVisible());

  // From the gallery: everything; the more menu of a photo and of a video.
  MediaViewerRequest gallery = request(0);
  gallery.onShare = ready;
  // The future's value tells whether the item was deleted; false leaves the viewer open.
  gallery.onDelete = [](const VaultItem&) { return engine::makeReadyFuture(false); };
  gallery.onMove = ready;
  gallery.onDuplicate = ready;
  gallery.onCopy = [](const VaultItem&) {};
  MediaViewerScreen* full = open(gallery);
  EXPECT_TRUE(full->bars().button(ViewerToolbarAction::more));
  EXPECT_TRUE(full->bars().button(ViewerToolbarAction::slideshow));
  EXPECT_TRUE(full->bars().nextArrow()->isVisible());
  const std::vector<QString> photoMenu{t.copy(), t.duplicate(),       QStringLiteral("|"),
                                       t.move(), QStringLiteral("|"), t.delete_()};
  EXPECT_EQ(labels(full->actions().moreEntries(items[0])), photoMenu);
  EXPECT_EQ(labels(full->actions().moreEntries(items[1])), photoMenu) << "no compression flow installed";
  // The hook is shared by the whole process; the override puts the former one back when the test
  // ends, so that later tests do not see a compression flow.
  engine::ScopedOverride compress(viewerActionHooks().compressVideo,
                                  [](QWidget*, std::shared_ptr<AppVault>, const VaultItem&, std::function<bool()>) {
                                    return engine::makeReadyFuture();
                                  });
  // With the hook in place the video's menu starts with the compress entry, while the photo's menu
  // stays as it was.
  EXPECT_EQ(labels(full->actions().moreEntries(items[1])).front(), t.videoCompressTitle());
  EXPECT_EQ(labels(full->actions().moreEntries(items[0])), photoMenu);
  // Still a video with the hook installed; the partner id alone rules it out.
  VaultItem motion = items[1];
  motion.livePartnerId = items[0].id;
  EXPECT_FALSE(full->actions().canCompressVideo(motion)) << "the motion part of a live photo";
}

TEST_F(BarsFixture, TheFocusedButtonKeepsTheFocusWhenTheBarsTurnToLandscape) {
  add(QStringLiteral("a.jpg"));
  add(QStringLiteral("b.jpg"));
  MediaViewerRequest r = request(0);
  r.onShare = [](const VaultItem&) { return engine::makeReadyFuture(); };
  r.onDelete = [](const VaultItem&) { return engine::makeReadyFuture(false); };
  MediaViewerScreen* screen = open(r);
  ViewerBars& bars = screen->bars();
  ASSERT_FALSE(bars.landscape());
  ASSERT_TRUE(bars.bottomBar());
  QWidget* portraitShare = bars.button(ViewerToolbarAction::share);
  ASSERT_TRUE(bars.bottomBar()->isAncestorOf(portraitShare));
  // A widget gets the keyboard focus only in an active window, and activation may take a few
  // events, hence the wait below.
  host.activateWindow();
  portraitShare->setFocus();
  ASSERT_TRUE(testsupport::waitUntil([&] { return portraitShare->hasFocus(); }));

  // No layout ties the navigator to the host, so both are resized. 900 by 500 is wider than tall,
  // which makes it landscape.
  nav->resize(900, 500);
  host.resize(900, 500);
  ASSERT_TRUE(testsupport::waitUntil([&] { return bars.landscape(); }));
  // landscape() changes with the size, but the buttons change with a rebuild. Refreshing does that
  // now instead of at the next repaint; portraitShare may be gone afterwards and must not be used,
  // so the button is looked up again by its action.
  bars.refresh();
  EXPECT_FALSE(bars.bottomBar()) << "no bottom toolbar in landscape";
  VaultActionButton* landscapeShare = bars.button(ViewerToolbarAction::share);
  ASSERT_TRUE(landscapeShare);
  EXPECT_TRUE(bars.topBar()->isAncestorOf(landscapeShare));
  EXPECT_TRUE(landscapeShare->control()->hasFocus());
  EXPECT_TRUE(bars.button(ViewerToolbarAction::slideshow)) << "two items: the slideshow button in the top pill";
  EXPECT_TRUE(bars.button(ViewerToolbarAction::remove));
}

TEST_F(BarsFixture, ADeleteTheGalleryConfirmsClosesTheViewerARefusedOneKeepsIt) {
  add(QStringLiteral("a.jpg"));
  add(QStringLiteral("b.jpg"));
  // The refused round comes first and the confirmed one second; each opens its own viewer with a
  // fresh promise.
  for (const bool gone : {false, true}) {
    engine::Promise<bool> answer;
    std::vector<QString> asked;
    MediaViewerRequest r = request(1);
    r.onDelete = [&](const VaultItem& item) {
      asked.push_back(item.id);
      return answer.future();
    };
    // Gives the bars a second action, to show that a running delete blocks it too.
    r.onShare = [](const VaultItem&) { return engine::makeReadyFuture(); };
    engine::Future<engine::RouteResult> closed;
    // A confirmed delete closes the viewer and may destroy it along with its bars. The QPointer
    // notices that; the bars reference does not, so it is used after the answer in the refused
    // round alone.
    QPointer<MediaViewerScreen> screen = open(r, &closed);
    ViewerBars& bars = screen->bars();
    bars.button(ViewerToolbarAction::remove)->activate();
    testsupport::drainEvents();
    ASSERT_EQ(asked, std::vector<QString>{items[1].id});
    EXPECT_TRUE(screen->actions().deleting());
    EXPECT_TRUE(bars.button(ViewerToolbarAction::remove)->isBusy()) << "a spinner while it runs";
    EXPECT_FALSE(bars.button(ViewerToolbarAction::share)->isActionEnabled());
    // A second delete is tried both through the button and directly on the actions, as the command
    // has to refuse it even when no button stands in between.
    bars.button(ViewerToolbarAction::remove)->activate();
    screen->actions().deleteCurrent();
    EXPECT_EQ(asked.size(), 1u) << "one delete at a time";

    answer.setValue(gone);
    // Any of three ends will do: the screen destroyed, the delete over, or the route finished. The
    // null test has to come first, since the later ones reach through the screen.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return !screen || !screen->actions().deleting() || closed.isFinished(); }));
    nav->finishAnimations();
    EXPECT_EQ(closed.isFinished(), gone);
    if (!gone) {
      EXPECT_EQ(screen->index(), 1);
      ASSERT_TRUE(testsupport::waitUntil([&] {
        return bars.button(ViewerToolbarAction::share) && bars.button(ViewerToolbarAction::share)->isActionEnabled();
      }));
      // The refused round closes its viewer by hand, so the next round starts from the base page
      // again.
      nav->maybePop();
      nav->finishAnimations();
    }
  }
  // Each round removed exactly one route: the first by the pop above, the second by the delete
  // itself.
  EXPECT_EQ(nav->currentRoute()->page(), base);
}

TEST_F(BarsFixture, SleepTimerChoicesAndHiddenChrome) {
  add(QStringLiteral("a.jpg"));
  add(QStringLiteral("b.jpg"));
  add(QStringLiteral("c.jpg"));
  // With reduced motion the chrome needs no time to fade, so its opacity can be compared with
  // exactly 0 further down.
  engine::setReduceMotion(true);
  // The setting is global. A destructor resets it even when a failed ASSERT leaves the test early.
  struct Restore {
    ~Restore() { engine::setReduceMotion(false); }
  } restore;
  MediaViewerScreen* screen = open(request(0));
  ViewerActions& actions = screen->actions();

  // The menu: a header, Off and the minutes, the current choice checked.
  const auto entries = actions.sleepEntries([](int) {});
  // The header is at 0 and Off at 1, which leaves five entries from 2 on; 10 minutes, at 3, is the
  // second of them.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_TRUE(entries[0].isHeader);
  EXPECT_EQ(entries[1].label, texts().sleepOff());
  EXPECT_EQ(entries[3].label, texts().minutesValue(10));
  EXPECT_TRUE(entries[1].selected.value_or(false));

  actions.applySleepChoice(10);
  EXPECT_TRUE(screen->model().slideshowRunning()) << "a running time starts the slideshow";
  EXPECT_EQ(screen->sleepMinutes(), 10);
  // The entries are a snapshot, so they are built again to see the new choice checked.
  EXPECT_TRUE(actions.sleepEntries([](int) {})[3].selected.value_or(false));
  actions.applySleepChoice(0);
  EXPECT_TRUE(screen->model().slideshowRunning()) << "Off only disarms the timer";
  EXPECT_EQ(screen->sleepMinutes(), 0);
  // While the slideshow runs, the same button stops it.
  screen->bars().button(ViewerToolbarAction::slideshow)->activate();
  testsupport::drainEvents();
  EXPECT_FALSE(screen->model().slideshowRunning());

  // Hidden chrome takes no clicks and no focus; a click there toggles the bars back.
  QWidget* top = screen->bars().topBar();
  // Visibility of the chrome is not part of the shape that triggers a rebuild, so the top pointer
  // stays good across the toggle and the refresh.
  screen->toggleChrome();
  testsupport::drainEvents();
  screen->bars().refresh();
  EXPECT_EQ(screen->bars().chromeOpacity(), 0.0);
  EXPECT_TRUE(top->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_FALSE(screen->bars().button(ViewerToolbarAction::back)->control()->isEnabled());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(top)->state().invisible) << "out of the accessibility tree";
  // QTest delivers to the widget it is given, so the click goes straight to the screen, at the
  // spot where the bar lies, as if it had passed through the bar.
  QTest::mouseClick(screen, Qt::LeftButton, {}, top->geometry().center());
  testsupport::drainEvents();
  EXPECT_TRUE(screen->chromeVisible());
  EXPECT_TRUE(top->isVisible());
}

TEST_F(BarsFixture, AClickSharesAtOnceARightClickOpensTheChoicesAtTheButton) {
  add(QStringLiteral("a.jpg"));
  engine::Promise<void> plain;
  std::vector<QString> shared;
  std::vector<QWidget*> anchors;
  MediaViewerRequest r = request(0);
  // The returned future stays pending until the promise is settled, which holds the share in its
  // running state for the checks.
  r.onShare = [&](const VaultItem& item) {
    shared.push_back(item.id);
    return plain.future();
  };
  r.onShareChoice = [&](const VaultItem&, QWidget* anchor) {
    anchors.push_back(anchor);
    // Already finished, so the choice does not count as a running share and cannot block the plain
    // click that follows.
    return engine::makeReadyFuture();
  };
  MediaViewerScreen* screen = open(r);
  VaultActionButton* share = screen->bars().button(ViewerToolbarAction::share);
  ASSERT_TRUE(share);
  QContextMenuEvent right(QContextMenuEvent::Mouse, QPoint(10, 10));
  // Sent to the inner control, the part that takes the button's input, not to the button around
  // it.
  QCoreApplication::sendEvent(share->control(), &right);
  testsupport::drainEvents();
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0], share) << "anchored at the share button";
  EXPECT_TRUE(shared.empty());

  QTest::mouseClick(share->control(), Qt::LeftButton);
  testsupport::drainEvents();
  ASSERT_EQ(shared, std::vector<QString>{items[0].id});
  EXPECT_TRUE(screen->actions().sharing());
  EXPECT_TRUE(screen->bars().button(ViewerToolbarAction::share)->isBusy());
  // Called past the button, which is blocked by now, to show that the command itself refuses a
  // second share.
  screen->actions().share(false, nullptr);
  EXPECT_EQ(shared.size(), 1u) << "one share at a time";

  // A failure of the same item in the same session is reported.
  plain.setException(std::runtime_error("no share sheet"));
  // The exception has to end the sharing state as a success would; otherwise the share button
  // would stay blocked.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->actions().sharing(); }));
  VaultActionFeedback& feedback = shareFailureFeedback(screen);
  // How far the message has come depends on timing: held as a failure, waiting for its place, or
  // already published. Any of these shows that it was not swallowed.
  EXPECT_TRUE(feedback.ownedFailure() || feedback.hasPendingPlacement() || feedback.hasPublishedStatus());
}

TEST_F(BarsFixture, WhileTheShareMenuIsOpenTheButtonKeepsItsGlyphAndSpinsOnceTheShareRunsHere) {
  add(QStringLiteral("a.jpg"));
  engine::Promise<void> done;
  MediaViewerRequest r = request(0);
  r.onShare = [](const VaultItem&) { return engine::makeReadyFuture(); };
  // The choices open as a route over the viewer, as the library's menu does.
  r.onShareChoice = [&](const VaultItem&, QWidget*) {
    nav->push(engine::fadeThrough(new QWidget));
    return done.future();
  };
  MediaViewerScreen* screen = open(r);
  // Looks the button up on each call, since a rebuild may have replaced it. isVisibleTo asks
  // whether the spinner would show if its control did, so a route covering the viewer does not
  // affect the answer; the button's own state has to hide it.
  const auto spinning = [&] {
    VaultActionButton* share = screen->bars().button(ViewerToolbarAction::share);
    auto* spinner = share ? share->control()->findChild<CircularSpinner*>() : nullptr;
    return share && share->isBusy() && spinner && spinner->isVisibleTo(share->control());
  };
  // The true asks for the choices, which open at the given anchor.
  screen->actions().share(true, screen->bars().shareAnchor());
  nav->finishAnimations();
  testsupport::drainEvents();
  ASSERT_TRUE(screen->actions().sharing());
  EXPECT_FALSE(spinning()) << "the menu is open";
  EXPECT_FALSE(screen->bars().button(ViewerToolbarAction::share)->isActionEnabled()) << "still one share at a time";

  // A choice made, the menu goes and the share goes on here.
  nav->pop();
  // The route is gone but the future is still pending: the share is running with nothing over the
  // viewer, which is when the spinner is due.
  nav->finishAnimations();
  testsupport::drainEvents();
  EXPECT_TRUE(spinning());
  done.setValue();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->actions().sharing(); }));
  EXPECT_FALSE(spinning());
}

TEST_F(BarsFixture, APhotoWhoseOriginalFailsShowsARetryCardClearOfTheBars) {
  // The vault is empty in this test, so no file exists for this id and reading the original has to
  // fail.
  VaultItem missing;
  missing.id = QStringLiteral("0123456789abcdef0123456789abcdef");
  missing.name = QStringLiteral("gone.jpg");
  missing.addedMs = 5000;
  MediaViewerRequest r = request(0);
  r.items = {missing};
  MediaViewerScreen* screen = open(r);
  QPointer<ViewerRetryCard> card;
  // The read fails some time after the screen opens, so the card is waited for.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    card = screen->findChild<ViewerRetryCard*>();
    return card && card->isVisible();
  }));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->fields().message, texts().photoLoadFailed());
  // A measured header means that the next check compares with the real height and does not pass
  // against 0.
  EXPECT_GT(screen->bars().headerHeight(), 0);
  const QRect shown = card->card()->geometry();
  EXPECT_GE(shown.top(), screen->bars().headerHeight()) << "below the top bar";
  // In portrait, with a photo and the info panel closed, the inset is at least 60 + 68 = 128.
  EXPECT_LE(shown.bottom(), screen->height() - screen->bars().feedbackBottomInset()) << "above the toolbar";
  EXPECT_LE(shown.width(), ViewerRetryCard::kMaxWidth);

  // Trying again reads once more; the card shows busy until it fails again.
  card->fields().onRetry();
  // No events run between the retry and this check, so the busy state must be set within the call
  // itself.
  EXPECT_TRUE(card->fields().retrying);
  // The item is still missing, so the second read fails as well and the card must offer the retry
  // again.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !card->fields().retrying; }));
  EXPECT_TRUE(card->isVisible());
}

// A click on any bar button leaves the keyboard with the page: the arrow
// keys, as a person presses them, go on paging.
TEST_F(BarsFixture, AClickOnABarButtonLeavesTheKeysWithThePage) {
  // Four items with a start at 1 leave room to step both ways.
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) add(QString::fromLatin1(name));
  MediaViewerScreen* screen = open(request(1));
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  ASSERT_TRUE(testsupport::waitUntil([&] { return screen->hasFocus(); }));
  ViewerBars& bars = screen->bars();
  // Picks the visible button among those with this name, so a hidden one cannot be clicked by
  // mistake.
  const auto arrow = [&](const char* name) -> QWidget* {
    for (auto* b : screen->findChildren<VaultActionButton*>(QLatin1String(name)))
      if (b->isVisible()) return b;
    return nullptr;
  };
  // The button is a function, not a pointer, so it is looked up when its step runs; an earlier
  // step may have rebuilt the bars.
  struct Step {
    const char* what;
    std::function<QWidget*()> button;
    Qt::Key key;
    qint64 index;
  };
  // The steps build on each other. From 1 the next button goes to 2 and Left back to 1; after the
  // info button Right gives 2, after the second press Left gives 1; after the slideshow button
  // Left gives 0.
  const Step steps[] = {
      // (The button's own step counts: the key goes on from its target.)
      {"the next-page button", [&] { return arrow("viewerNext"); }, Qt::Key_Left, 1},
      {"the info button", [&]() -> QWidget* { return bars.button(ViewerToolbarAction::properties); }, Qt::Key_Right, 2},
      {"the info button again", [&]() -> QWidget* { return bars.button(ViewerToolbarAction::properties); },
       Qt::Key_Left, 1},
      {"the slideshow button", [&]() -> QWidget* { return bars.button(ViewerToolbarAction::slideshow); }, Qt::Key_Left,
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto* button = qobject_cast<VaultActionButton*>(step.button());
    ASSERT_TRUE(button && button->isVisible());
    QTest::mouseClick(button->control(), Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), screen);
    // The key goes to the window, which hands it to the focused widget. Sending it to the screen
    // directly would pass even if the button had kept the focus.
    QTest::keyClick(host.windowHandle(), step.key);
    // Jumps to the end of the page scroll, so the index is read at rest and the next step starts
    // from a settled page.
    screen->model().finishScroll();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !screen->model().isScrolling(); }));
    EXPECT_EQ(screen->index(), step.index);
  }
  EXPECT_FALSE(screen->model().slideshowRunning()) << "the arrow key stopped the slideshow";
}

}  // namespace
}  // namespace orlimar
