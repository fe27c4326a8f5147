/*
 * Runs the vault source checks and source-bound dialogs against real routes in a shown navigator
 * window. A test pushes pages, changes a condition such as the covering route, the section or the
 * privacy lock, and then reads the currency functions or a dialog's future. The conditions are
 * mostly local flags captured by reference, so a change is seen on the next query, while an open
 * dialog reacts only once a frame is pumped. The privacy lock and the failure reporter are
 * process-wide, so the fixture resets them.
 */
#include "shell/feedback/vault_source.h"

#include "engine/async/frame_scheduler.h"
#include "engine/async/spawn.h"
#include "engine/platform/platform_hooks.h"
#include "engine/platform/scoped_override.h"
#include "engine/ui/routes.h"
#include "engine/ui/scope.h"
#include "session/session_flags.h"
#include "shell/frame/testkit/frame_test_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

namespace orlimar {
namespace {

using engine::Route;
using testing::NavigatorWindow;

// A page with one child widget that stands for a screen's context.
struct Page {
  // Created without a parent; pushPage hands it to a route, and context goes with it as its child.
  QWidget* page = new QWidget;
  QWidget* context = new QWidget(page);
};

// The raw pointer is read before the move empties route, and stays usable only while a navigator
// holds that route. A null navigator means the window's own. Settling here ends the push
// transition before the caller checks anything.
Route* pushPage(NavigatorWindow& w, Page& p, engine::Navigator* navigator = nullptr) {
  auto route = engine::makePageRoute(p.page);
  Route* raw = route.get();
  (void)(navigator ? navigator : w.navigator)->push(std::move(route));
  w.settle();
  return raw;
}

class FixedHiddenScope final : public HiddenAccessScope {
 public:
  bool shows = true;
  bool allowed = true;
  bool showsHidden() const override { return shows; }
  bool accessAllowed() const override { return allowed; }
};

// Pumps one frame by hand and then the event queue, so work that the frame's callbacks posted runs
// as well.
void drawFrame() {
  engine::FrameScheduler::instance().pumpFrame();
  engine::testkit::pumpEvents();
}

class VaultSourceTest : public ::testing::Test {
 protected:
  // Pinned to true so results do not depend on whether the test program's window is active.
  engine::ScopedOverride<std::function<bool()>> foreground_{engine::platformHooks().foreground, [] { return true; }};

  // Both values are global and would carry over into the next test, even after a failed assertion.
  void TearDown() override {
    appPrivacyLocked().setValue(false);
    engine::setFailureReporter({});
  }
};

TEST_F(VaultSourceTest, OnlyContextsOfTheTopRouteAreCurrent) {
  NavigatorWindow w;
  Page lower;
  Page upper;
  pushPage(w, lower);
  EXPECT_TRUE(vaultSourceIsCurrent(lower.context));
  pushPage(w, upper);
  EXPECT_FALSE(vaultSourceIsCurrent(lower.context));
  EXPECT_TRUE(vaultSourceIsCurrent(upper.context));
  w.navigator->pop();
  w.settle();
  EXPECT_TRUE(vaultSourceIsCurrent(lower.context));
  EXPECT_FALSE(vaultSourceIsCurrent(nullptr));
}

TEST_F(VaultSourceTest, ANestedNavigatorUnderACoveredRouteIsNotCurrent) {
  NavigatorWindow w;
  Page outer;
  auto* inner = new engine::Navigator(outer.page);
  inner->resize(400, 300);
  pushPage(w, outer);
  Page innerPage;
  pushPage(w, innerPage, inner);
  EXPECT_TRUE(vaultSourceIsCurrent(innerPage.context));
  Page cover;
  // The cover goes on the window's navigator, so innerPage is still the top route of its own
  // navigator. A check that looked only at the nearest navigator would answer true here.
  pushPage(w, cover);
  EXPECT_FALSE(vaultSourceIsCurrent(innerPage.context));
  // The inner page is still in place, so the false above comes from the cover and not from its
  // removal.
  EXPECT_TRUE(innerPage.page->parentWidget() != nullptr);
}

TEST_F(VaultSourceTest, SectionHiddenItemsPrivacyAndForegroundAllCount) {
  NavigatorWindow w;
  Page p;
  auto* section = new QWidget(p.page);
  auto* context = new QWidget(section);
  bool shown = true;
  VaultSectionScope scope([&shown] { return shown; });
  VaultSectionScope::provide(section, &scope);
  FixedHiddenScope hidden;
  engine::Scope<HiddenAccessScope>::provide(section, &hidden);
  bool foreground = true;
  engine::platformHooks().foreground = [&foreground] { return foreground; };
  pushPage(w, p);

  EXPECT_TRUE(vaultSourceIsCurrent(context));
  EXPECT_TRUE(sourceAcceptsInput(context));
  shown = false;
  EXPECT_FALSE(VaultSectionScope::isCurrentOf(context));
  EXPECT_FALSE(vaultSourceIsCurrent(context));
  shown = true;
  hidden.allowed = false;
  EXPECT_FALSE(vaultSourceIsCurrent(context));
  hidden.shows = false;  // a scope that shows no hidden items does not count
  EXPECT_TRUE(vaultSourceIsCurrent(context));
  // The privacy lock and the foreground state are expected to stop input.
  appPrivacyLocked().setValue(true);
  EXPECT_FALSE(sourceAcceptsInput(context));
  appPrivacyLocked().setValue(false);
  foreground = false;  // an inactive application
  EXPECT_TRUE(vaultSourceIsCurrent(context));
  EXPECT_FALSE(sourceAcceptsInput(context));
  // Both scopes are locals that die before the window and its section, so the section must let go
  // of them first.
  VaultSectionScope::provide(section, nullptr);
  engine::Scope<HiddenAccessScope>::withdraw(section);
}

TEST_F(VaultSourceTest, ADialogWhoseSourceStopsBeingCurrentClosesAfterTheNextFrame) {
  NavigatorWindow w;
  Page p;
  pushPage(w, p);
  bool current = true;
  OwnsSource owns;
  Route* dialogRoute = nullptr;
  SourceDialogOptions options;
  options.sourceCurrent = [&current] { return current; };
  options.onRoute = [&dialogRoute](Route* r) { dialogRoute = r; };
  auto answer = showVaultSourceDialog(
      p.context,
      [&owns](const OwnsSource& o) {
        // Copied out so the test can ask the predicate after the builder has returned.
        owns = o;
        return new QLabel(QStringLiteral("question"));
      },
      options);
  w.settle();
  ASSERT_NE(dialogRoute, nullptr);
  EXPECT_TRUE(owns());
  current = false;
  // The predicate follows the flag at once, while the route waits for the next frame.
  EXPECT_FALSE(owns());
  EXPECT_TRUE(dialogRoute->isActive());  // nothing happens before a frame is drawn
  drawFrame();
  w.settle();
  ASSERT_TRUE(engine::testkit::pumpUntil([&] { return answer.isFinished(); }));
  EXPECT_FALSE(answer.result().has_value());
  EXPECT_EQ(w.navigator->routes().size(), 1u);
}

TEST_F(VaultSourceTest, AnAnswerGivenAfterTheSourceWentIsDropped) {
  NavigatorWindow w;
  Page p;
  pushPage(w, p);
  bool current = true;
  SourceDialogOptions options;
  options.sourceCurrent = [&current] { return current; };
  auto answer = showVaultSourceDialogFor<int>(
      p.context, [](const OwnsSource&) { return new QLabel(QStringLiteral("pick")); }, options);
  w.settle();
  current = false;
  // No frame is pumped between losing the source and the answer 7, so the result has to be checked
  // when it arrives: nullopt, not 7.
  w.navigator->pop(7);  // the user answered in the same frame
  w.settle();
  EXPECT_EQ(engine::testkit::waitFor(answer), std::nullopt);

  // With the source still current, the answer comes through.
  current = true;
  auto second = showVaultSourceDialogFor<int>(
      p.context, [](const OwnsSource&) { return new QLabel(QStringLiteral("pick")); }, options);
  w.settle();
  w.navigator->pop(8);
  w.settle();
  EXPECT_EQ(engine::testkit::waitFor(second), 8);
}

TEST_F(VaultSourceTest, APoppedSourceRouteClosesItsDialogsAndRunsItsTasksOnce) {
  NavigatorWindow w;
  Page base;
  Page source;
  pushPage(w, base);
  Route* sourceRoute = pushPage(w, source);

  auto target = std::make_shared<QString>(QStringLiteral("lease"));
  QStringList ended;
  // The watch must not keep its target alive: target is still held by the test and its task runs,
  // while gone loses its last owner below.
  auto cancel = watchVaultRouteSource<QString>(source.context, target,
                                               [&ended](const std::shared_ptr<QString>& t) { ended << *t; });
  auto gone = std::make_shared<QString>(QStringLiteral("collected"));
  auto cancelGone = watchVaultRouteSource<QString>(source.context, gone,
                                                   [&ended](const std::shared_ptr<QString>& t) { ended << *t; });
  gone.reset();  // a collected target: its task does nothing
  int cancelledRuns = 0;
  auto cancelled = watchVaultRouteSource(source.context, [&cancelledRuns] { ++cancelledRuns; });
  cancelled();

  bool built = false;
  auto answer = showVaultSourceDialog(source.context, [&built](const OwnsSource&) {
    built = true;
    return new QLabel(QStringLiteral("dialog"));
  });
  w.settle();
  ASSERT_TRUE(built);
  // Base, source and dialog.
  ASSERT_EQ(w.navigator->routes().size(), 3u);

  // Removes the route under the dialog, so both must leave and only base remains.
  w.navigator->removeRoute(sourceRoute);  // a teardown takes the source away
  w.settle();
  EXPECT_FALSE(engine::testkit::waitFor(answer).has_value());
  EXPECT_EQ(w.navigator->routes().size(), 1u);
  // The collected target and the cancelled watch add nothing.
  EXPECT_EQ(ended, QStringList{QStringLiteral("lease")});
  EXPECT_EQ(cancelledRuns, 0);
  // Another round of events shows that the task does not run twice.
  w.settle();
  EXPECT_EQ(ended.size(), 1);
}

TEST_F(VaultSourceTest, ADialogShownWhenTheSourceIsNotCurrentNeverAppears) {
  NavigatorWindow w;
  Page lower;
  Page upper;
  pushPage(w, lower);
  pushPage(w, upper);
  bool built = false;
  auto answer = showVaultSourceDialog(lower.context, [&built](const OwnsSource&) {
    built = true;
    return new QLabel;
  });
  // The future ends empty without the builder being called, so the two pages stay the only routes.
  EXPECT_FALSE(engine::testkit::waitFor(answer).has_value());
  EXPECT_FALSE(built);
  EXPECT_EQ(w.navigator->routes().size(), 2u);
}

TEST_F(VaultSourceTest, AFailingCurrencyTestClosesTheDialogAndIsReported) {
  NavigatorWindow w;
  Page p;
  pushPage(w, p);
  QStringList reported;
  engine::setFailureReporter([&reported](const QString& label, std::exception_ptr) { reported << label; });
  auto* dialog = new QLabel(QStringLiteral("dialog"));
  auto route = engine::makeDialogRoute(dialog);
  Route* raw = route.get();
  auto closed = w.navigator->push(std::move(route));
  w.settle();
  // Called directly with a null context, so the throwing predicate alone decides. The throw counts
  // as a lost source: the route closes and one label is reported.
  trackSourceDialog(nullptr, raw, []() -> bool { throw std::runtime_error("broken test"); });
  drawFrame();
  w.settle();
  EXPECT_TRUE(closed.isFinished());
  EXPECT_EQ(reported, QStringList{QStringLiteral("while checking a dialog source")});
}

}  // namespace
}  // namespace orlimar
