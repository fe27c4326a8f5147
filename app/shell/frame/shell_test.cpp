/*
 * Exercises the vault frame in a navigator window with a fake clock and fake section screens. The
 * fixture puts screen factories and a settings opener into the global hooks; pushShell then shows
 * a shell as a route, lets it hand out focus and clears the log. From there a test sends keys or
 * changes global values, pumps a frame or moves the clock, and compares the current section, the
 * focused widget and the log. The shell gives a section focus in the next frame, so afterFrame has
 * to come before a check of it.
 */
#include "shell/frame/shell.h"

#include "engine/platform/platform_hooks.h"
#include "engine/testkit/fake_clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/routes.h"
#include "session/session_flags.h"
#include "shell/frame/testkit/frame_test_support.h"
#include "shell/frame/root_view.h"
#include "shell/feedback/shell_hooks.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace orlimar {
namespace {

using testing::NavigatorWindow;

// A section screen that records what the shell asks of it.
class FakeScreen final : public QWidget, public ShellSectionScreen {
 public:
  // The log is the fixture's and shared by the screens, so its order shows which screen was asked
  // first.
  explicit FakeScreen(QStringList& log, QString name) : log_(log), name_(std::move(name)) {
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    rename = new QLineEdit(this);
    layout->addWidget(rename);
  }
  void requestKeyboardFocus() override {
    log_ << name_ + QStringLiteral(" focus");
    setFocus();
  }
  QWidget* renameField() const override { return renaming ? rename : nullptr; }
  void serveHomeShortcut(HomeShortcutAction action) override {
    log_ << name_ + QStringLiteral(" serves %1").arg(static_cast<int>(action));
  }
  void serveSearchShortcut() override { log_ << name_ + QStringLiteral(" search"); }
  engine::Future<void> flushPendingDeletes() override {
    log_ << name_ + QStringLiteral(" flush");
    return engine::makeReadyFuture();
  }

  QLineEdit* rename;
  bool renaming = false;

 private:
  QStringList& log_;
  QString name_;
};

class ShellTest : public ::testing::Test {
 protected:
  engine::ScopedOverride<ShellHooks> shell_{shellHooks()};
  engine::ScopedOverride<std::function<bool()>> foreground_{engine::platformHooks().foreground, [] { return true; }};

  void SetUp() override {
    testing::englishLocale();
    setAppNavigator(w.navigator);
    ShellSectionHooks& sections = shellHooks().sections;
    const std::pair<ShellScreenFactory*, const char*> screens[] = {
        {&sections.photos, "photos"}, {&sections.files, "files"}, {&sections.passwords, "passwords"}};
    for (const auto& [factory, name] : screens) {
      // Captured by value below, because the factory runs after this loop has ended.
      const QString label = QString::fromLatin1(name);
      *factory = [this, label](VaultShell&) {
        auto* screen = new FakeScreen(log, label);
        screen->setObjectName(label);
        return screen;
      };
    }
    sections.settingsOpener = [this](QWidget*, std::shared_ptr<AppVault>,
                                     std::vector<ShellSections::PrepareStep> prepare) {
      // The steps run before the entry is added, so flush entries in front of "settings" show that
      // deletions were flushed first. The futures are dropped: the fake ones are ready at once.
      for (const auto& step : prepare) (void)step();
      log << QStringLiteral("settings");
    };
  }

  // These values are global and would reach the next test: a flag left on blocks its shortcuts, a
  // request left over switches its section. The navigator belongs to the fixture's window and must
  // not stay registered after it.
  void TearDown() override {
    setAppNavigator(nullptr);
    appPrivacyLocked().setValue(false);
    homeShortcutRequest().setValue(std::nullopt);
  }

  // Builds a shell of the given size and returns it after the first focus handover, with an empty
  // log. The default width of 900 gives the capsule. A second call replaces shell but does not
  // remove the earlier route; a test that loops does that itself.
  VaultShell* pushShell(QSize size = QSize(900, 640)) {
    w.window->resize(size);
    w.navigator->setGeometry(QRect(QPoint(), size));
    shell = new VaultShell(std::make_shared<testing::TestVault>());
    (void)w.navigator->push(engine::fadeThrough(shell));
    w.settle();
    QApplication::setActiveWindow(w.window.get());
    shell->setFocus();
    engine::testkit::pumpEvents();
    afterFrame();  // the shown shell hands the keyboard to its section
    log.clear();
    return shell;
  }

  // Valid only while the fixture's own factories are in place; the cast is unchecked.
  FakeScreen* screen(int index) { return static_cast<FakeScreen*>(shell->sectionScreen(index)); }

  // Runs the work queued for the next frame, then the pending events.
  void afterFrame() {
    engine::FrameScheduler::instance().pumpFrame();
    engine::testkit::pumpEvents();
  }

  // Sends the key straight to target, whether or not it has focus. Ctrl is the default, so plain
  // keys need Qt::NoModifier.
  void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QTest::keyClick(target, key, mods);
    engine::testkit::pumpEvents();
  }

  // Declared before the window, so that the window is built and destroyed while the fake clock is
  // in force.
  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  NavigatorWindow w;
  VaultShell* shell = nullptr;
  QStringList log;
};

// Does without pushShell, which sets focus by hand and clears the log: here the shell has to hand
// over the keyboard unasked.
TEST_F(ShellTest, AShownShellGivesTheKeyboardToItsSection) {
  w.window->resize(900, 640);
  w.navigator->setGeometry(QRect(0, 0, 900, 640));
  shell = new VaultShell(std::make_shared<testing::TestVault>());
  (void)w.navigator->push(engine::fadeThrough(shell));
  w.settle();
  QApplication::setActiveWindow(w.window.get());
  afterFrame();
  EXPECT_TRUE(log.contains(QStringLiteral("photos focus")));
  EXPECT_EQ(w.window->focusWidget(), screen(0));
  // The command shortcuts answer without a click first.
  log.clear();
  press(screen(0), Qt::Key_2);
  EXPECT_EQ(shell->currentIndex(), 1);
}

TEST_F(ShellTest, SwitchingShowsExactlyOneSection) {
  pushShell();
  EXPECT_EQ(shell->currentIndex(), 0);
  for (int target : {2, 2, 5, -1, 1}) shell->switchTo(target);  // repeats and bad indices are ignored
  EXPECT_EQ(shell->currentIndex(), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(screen(i)->isVisible(), i == 1);
    EXPECT_EQ(VaultSectionScope::isCurrentOf(screen(i)), i == 1);
    EXPECT_EQ(vaultSourceIsCurrent(screen(i)), i == 1);
    auto* tab = shell->findChild<QAbstractButton*>(QStringLiteral("tab_%1").arg(i));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->isChecked(), i == 1);
  }
  // No frame ran between the calls, so section 2, shown in passing, gets no focus entry: only the
  // last section is logged.
  afterFrame();
  EXPECT_EQ(log, QStringList{QStringLiteral("files focus")});

  shell->findChild<QAbstractButton*>(QStringLiteral("tab_2"))->click();
  EXPECT_EQ(shell->currentIndex(), 2);
}

TEST_F(ShellTest, CommandShortcutsSwitchSectionsAndOpenSettings) {
  pushShell();
  press(shell, Qt::Key_3);
  EXPECT_EQ(shell->currentIndex(), 2);
  press(shell, Qt::Key_2, Qt::ControlModifier | Qt::ShiftModifier);  // exactly Ctrl, nothing else
  press(shell, Qt::Key_2, Qt::AltModifier);
  EXPECT_EQ(shell->currentIndex(), 2);
  press(shell, Qt::Key_1);
  EXPECT_EQ(shell->currentIndex(), 0);
  log.clear();
  press(shell, Qt::Key_Comma);
  // Photos and files are flushed in this order before the settings open; the passwords screen is
  // not asked.
  EXPECT_EQ(log, (QStringList{"photos flush", "files flush", "settings"}));

  // A shortcut pressed behind the privacy cover is dropped, not kept for later: the index is still
  // 0 at the end of the test.
  appPrivacyLocked().setValue(true);
  press(shell, Qt::Key_2);
  EXPECT_EQ(shell->currentIndex(), 0);
  appPrivacyLocked().setValue(false);

  // A dialog over the shell takes the keys.
  auto* dialog = new QLineEdit;
  (void)w.navigator->push(engine::makeDialogRoute(dialog));
  w.settle();
  // The second key goes to the shell itself, past the dialog, and shows that the shell refuses it
  // while covered, not just that the dialog swallowed the first.
  press(dialog, Qt::Key_3);
  press(shell, Qt::Key_3);
  EXPECT_EQ(shell->currentIndex(), 0);
}

// The control that opened a page over the whole shell (the settings gear)
// does not keep the keyboard once the page closes: the section shown takes
// it, so that its arrow keys work at once. A dialog gives it back to what
// had it.
TEST_F(ShellTest, APageOverTheShellGivesTheKeyboardBackToTheSection) {
  pushShell(QSize(1200, 700));
  auto* gear = shell->findChild<QAbstractButton*>(QStringLiteral("settingsGear"));
  ASSERT_NE(gear, nullptr);
  struct Case {
    const char* name;
    bool page;
  };
  // The page comes twice to show that a dialog in between leaves the rule for pages as it was.
  for (const Case& c : {Case{"a page", true}, Case{"a dialog", false}, Case{"a page again", true}}) {
    SCOPED_TRACE(c.name);
    gear->setFocus(Qt::TabFocusReason);
    engine::testkit::pumpEvents();
    ASSERT_EQ(QApplication::focusWidget(), gear);
    auto* cover = new QLineEdit;
    engine::Route* route = nullptr;
    if (c.page) {
      auto owned = engine::fadeThrough(cover);
      // Taken before the move, which leaves owned empty; removeRoute needs the pointer later.
      route = owned.get();
      (void)w.navigator->push(std::move(owned));
    } else {
      auto owned = engine::makeDialogRoute(cover);
      route = owned.get();
      (void)w.navigator->push(std::move(owned));
    }
    w.settle();
    // Takes the keyboard away from the gear, so that the checks below see where closing the cover
    // puts it.
    cover->setFocus();
    engine::testkit::pumpEvents();
    log.clear();
    w.navigator->removeRoute(route);
    w.settle();
    afterFrame();
    // After a page the section is asked to take focus, which logs an entry; after a dialog it is
    // not asked at all.
    if (c.page) {
      EXPECT_EQ(log, QStringList{QStringLiteral("photos focus")});
      EXPECT_EQ(QApplication::focusWidget(), screen(0));
    } else {
      EXPECT_EQ(log, QStringList());
      EXPECT_EQ(QApplication::focusWidget(), gear);
    }
  }
}

TEST_F(ShellTest, TabStopsOnlyOnControls) {
  // A build without the section screens shows their empty pages.
  ShellSectionHooks& sections = shellHooks().sections;
  sections.photos = sections.files = sections.passwords = {};
  pushShell();
  // Eight presses are more than the four navigation controls, so the walk also covers what follows
  // the last one.
  for (int i = 0; i < 8; ++i) {
    QWidget* from = QApplication::focusWidget();
    ASSERT_TRUE(from) << "Tab " << i;
    QTest::keyClick(from, Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused) << "Tab " << i;
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(focused))
        << focused->metaObject()->className() << " " << focused->objectName().toStdString();
  }
  // Shortcuts still reach the shell from wherever Tab left the focus.
  press(QApplication::focusWidget(), Qt::Key_3);
  EXPECT_EQ(shell->currentIndex(), 2);
}

// A section screen built like the real ones: a navigator of its own whose
// page holds a bar button and the content the section gives the keyboard to.
class NavigatedScreen final : public engine::Navigator, public ShellSectionScreen {
 public:
  explicit NavigatedScreen(const QString& name) {
    setObjectName(name);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    // Made before content, as Qt's default tab order follows creation: Tab reaches the bar first.
    bar = new QPushButton(QStringLiteral("bar"), page);
    bar->setObjectName(name + QStringLiteral("Bar"));
    content = new QWidget(page);
    content->setObjectName(name + QStringLiteral("Content"));
    // A plain QWidget takes no focus by default, and Tab would pass it over.
    content->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(bar);
    layout->addWidget(content, 1);
    (void)push(engine::fadeThrough(page));
  }
  void requestKeyboardFocus() override { content->setFocus(); }

  QPushButton* bar;
  QWidget* content;
};

// Tab from the navigation goes on into the shown section, and Shift+Tab from
// there comes back to the navigation, in the sidebar and in the capsule.
TEST_F(ShellTest, TabLeavesTheNavigationForTheShownSectionAndShiftTabComesBack) {
  ShellSectionHooks& sections = shellHooks().sections;
  for (auto [factory, name] : {std::pair{&sections.photos, "photos"}, std::pair{&sections.files, "files"},
                               std::pair{&sections.passwords, "passwords"}}) {
    *factory = [label = QString::fromLatin1(name)](VaultShell&) { return new NavigatedScreen(label); };
  }
  struct Case {
    int section;
    const char* from;  // the navigation control the keyboard starts on
    QSize size;
  };
  // At 1,200 the navigation is the sidebar, at 900 the capsule. Sections 1 and 2 have hidden
  // sections before them, which Tab must skip.
  const Case cases[] = {
      {0, "tab_0", QSize(1200, 700)},        {1, "tab_1", QSize(1200, 700)},       {2, "tab_2", QSize(1200, 700)},
      {2, "settingsGear", QSize(1200, 700)}, {0, "settingsGear", QSize(900, 640)}, {2, "tab_2", QSize(900, 640)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "section " << c.section << " from " << c.from << " at " << c.size.width());
    pushShell(c.size);
    shell->switchTo(c.section);
    afterFrame();
    auto* screen = static_cast<NavigatedScreen*>(shell->sectionScreen(c.section));
    auto* start = shell->findChild<QAbstractButton*>(QString::fromLatin1(c.from));
    start->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(start->hasFocus());

    // Tab walks the rest of the navigation, then enters the section's first control.
    QWidget* focused = start;
    int presses = 0;
    // The bar is a button too, so the loop also has to stop on entering the screen. The longest
    // expected walk is four presses, from tab_0 over tab_1, tab_2 and the gear to the bar; the
    // limit of 5 ends a walk that circles in the navigation.
    while (focused && qobject_cast<QAbstractButton*>(focused) && !screen->isAncestorOf(focused) && presses < 5) {
      press(focused, Qt::Key_Tab, Qt::NoModifier);
      focused = QApplication::focusWidget();
      ++presses;
    }
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused, screen->bar) << focused->objectName().toStdString() << " after " << presses << " Tab";
    press(focused, Qt::Key_Tab, Qt::NoModifier);
    EXPECT_EQ(QApplication::focusWidget(), screen->content);

    // Shift+Tab goes back out to the last control of the navigation.
    press(screen->content, Qt::Key_Backtab, Qt::ShiftModifier);
    press(screen->bar, Qt::Key_Backtab, Qt::ShiftModifier);
    QWidget* back = QApplication::focusWidget();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->objectName(), QStringLiteral("settingsGear"));

    // The section's own shortcut from the navigation puts the keyboard into it.
    press(back, static_cast<Qt::Key>(Qt::Key_1 + c.section));
    // The section is already current, so no index changes, yet its shortcut has to move focus.
    afterFrame();
    EXPECT_EQ(QApplication::focusWidget(), screen->content);

    w.navigator->removeRoute(w.navigator->currentRoute());
    w.settle();
  }
}

// The search key pressed while the navigation holds the keyboard opens the
// search of the section shown.
TEST_F(ShellTest, TheSearchKeyReachesTheSectionFromTheNavigation) {
  pushShell(QSize(1200, 700));
  ASSERT_TRUE(shell->isWide());
  for (const int section : {0, 2}) {
    shell->switchTo(section);
    afterFrame();
    auto* tab = shell->findChild<QAbstractButton*>(QStringLiteral("tab_%1").arg(section));
    tab->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tab->hasFocus());
    // Drops the focus entry that the switch to section 2 logged.
    log.clear();
    press(tab, Qt::Key_F);
    EXPECT_EQ(log, QStringList{screen(section)->objectName() + QStringLiteral(" search")});
  }
  // Not while the privacy cover is up.
  appPrivacyLocked().setValue(true);
  log.clear();
  press(QApplication::focusWidget(), Qt::Key_F);
  EXPECT_TRUE(log.isEmpty());
  appPrivacyLocked().setValue(false);
}

TEST_F(ShellTest, NavigationIsASidebarFromElevenHundredPixels) {
  struct Case {
    QSize size;
    bool wide;
    int inset;
    int itemHeight;
  };
  // 1,100 is the first wide width and 1,099 the last narrow one. A height of 419 is just below
  // kCompactBelow (420), so the tab shrinks from 46 to 40 while the inset stays 0.
  const Case cases[] = {
      {QSize(1100, 700), true, 0, 46},
      {QSize(1099, 700), false, 80, 39},
      {QSize(1300, 419), true, 0, 40},  // low window: compact sidebar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.width());
    pushShell(c.size);
    EXPECT_EQ(shell->isWide(), c.wide);
    EXPECT_EQ(shell->feedbackInset(), c.inset);
    auto* sidebar = shell->findChild<QWidget*>(QStringLiteral("desktopSidebar"));
    auto* capsule = shell->findChild<QWidget*>(QStringLiteral("tabCapsule"));
    EXPECT_EQ(sidebar->isVisible(), c.wide);
    EXPECT_EQ(capsule->isVisible(), !c.wide);
    auto* tab = shell->findChild<QAbstractButton*>(QStringLiteral("tab_1"));
    EXPECT_EQ(tab->parentWidget(), c.wide ? sidebar : capsule);
    EXPECT_EQ(tab->height(), c.itemHeight);
    // The section starts where the sidebar ends, but at the shell's left edge when the capsule is
    // used.
    const int offset = screen(0)->mapTo(shell, QPoint()).x();
    if (c.wide) {
      EXPECT_GE(shell->sidebarWidth(), VaultShell::kMinSidebarWidth);
      EXPECT_EQ(offset, sidebar->width());
    } else {
      EXPECT_EQ(offset, 0);
      // QRect::right() is x + width - 1: at 1,099 wide the capsule's last column is 1,085 at most.
      EXPECT_LE(capsule->geometry().right(), c.size.width() - 14);
    }
    w.navigator->removeRoute(w.navigator->currentRoute());
    w.settle();
  }
}

TEST_F(ShellTest, FocusReturnsToAnInlineRenameAfterALeave) {
  pushShell();
  FakeScreen* photos = screen(0);
  photos->renaming = true;
  photos->rename->setFocus();
  engine::testkit::pumpEvents();
  ASSERT_TRUE(photos->rename->hasFocus());
  // Leaves with the rename still open, so the shell has a field to go back to.
  shell->switchTo(2);
  afterFrame();
  EXPECT_TRUE(screen(2)->hasFocus());
  shell->switchTo(0);
  afterFrame();
  EXPECT_TRUE(photos->rename->hasFocus());

  // Without a rename in progress the gallery itself takes the focus.
  photos->renaming = false;
  shell->switchTo(1);
  afterFrame();
  shell->switchTo(0);
  afterFrame();
  EXPECT_EQ(log.last(), QStringLiteral("photos focus"));
}

TEST_F(ShellTest, AHomeShortcutWaitsForThePrivacyCoverToLift) {
  pushShell();
  appPrivacyLocked().setValue(true);
  homeShortcutRequest().setValue(HomeShortcutAction::newPassword);
  // Three retry intervals, 540 ms, pass under the cover; the request is neither served nor
  // dropped.
  clock.advance(std::chrono::milliseconds(180 * 3));
  engine::testkit::pumpEvents();
  EXPECT_EQ(shell->currentIndex(), 0);
  EXPECT_TRUE(homeShortcutRequest().value().has_value());

  appPrivacyLocked().setValue(false);
  clock.advance(std::chrono::milliseconds(180));
  engine::testkit::pumpEvents();
  // One more interval serves it: section 2 is shown, its screen gets action 3 and the request is
  // cleared, so it cannot be served twice.
  EXPECT_EQ(shell->currentIndex(), 2);
  EXPECT_TRUE(log.contains(QStringLiteral("passwords serves 3")));
  EXPECT_FALSE(homeShortcutRequest().value().has_value());
}

TEST_F(ShellTest, SectionsWithoutAScreenShowAnEmptyPage) {
  shellHooks().sections.files = {};
  pushShell();
  QWidget* files = shell->sectionScreen(1);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->objectName(), QStringLiteral("emptySection_1"));
}

}  // namespace
}  // namespace orlimar
