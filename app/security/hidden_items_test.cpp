// The hidden view session, its scope, protected pages, export guards and
// menu access tokens.
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>

#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "security/hidden_items.h"
#include "security/testkit/hidden_test_support.h"
#include "settings/settings.h"

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using engine::testkit::pumpEvents;

TEST(HiddenItemMatch, FlagDecidesAndTheNameOnlyWithoutOne) {
  struct Case {
    std::optional<bool> flag;
    const char* name;
    bool hidden;
  };
  // A flag beats the name both ways: .profile with false is ordinary and photo.jpg with true is
  // hidden. Without a flag the first character decides, so the dot inside a.b counts for nothing
  // and an empty name, having no first character, is not hidden.
  const Case cases[] = {
      {std::nullopt, ".notes.txt", true}, {std::nullopt, "notes.txt", false}, {false, ".profile", false},
      {true, "photo.jpg", true},          {std::nullopt, "a.b", false},       {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultItem item;
    item.hidden = c.flag;
    item.name = QString::fromUtf8(c.name);
    EXPECT_EQ(itemIsHidden(item), c.hidden);
    // include lets every item through, while only and exclude split the items between them: for a
    // given item one of the two accepts and the other refuses.
    EXPECT_TRUE(hiddenItemMatchesVisibility(item, HiddenVisibility::include));
    EXPECT_EQ(hiddenItemMatchesVisibility(item, HiddenVisibility::only), c.hidden);
    EXPECT_EQ(hiddenItemMatchesVisibility(item, HiddenVisibility::exclude), !c.hidden);
  }
  EXPECT_EQ(hiddenModeOf(HiddenVisibility::exclude), 0);
  EXPECT_EQ(hiddenModeOf(HiddenVisibility::include), 1);
  EXPECT_EQ(hiddenModeOf(HiddenVisibility::only), 2);
}

// A window with a navigator whose first page is the vault shell's content,
// under the scope of one session.
class HiddenItemsTest : public testing::HiddenSessionTest {
 protected:
  // The shell is pushed before the session is made, and the scope is bound before a test can ask
  // for anything, so HiddenScope::of(shell) finds an inactive scope from the start. The window is
  // shown because later checks read isVisible, which is false below a hidden window.
  void SetUp() override {
    HiddenSessionTest::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(640, 480);
    auto* overlay = new engine::Overlay(window.get());
    overlay->setGeometry(window->rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    shell = new QWidget;
    shell->setObjectName("shell");
    nav->push(engine::fadeThrough(shell));
    session = new HiddenViewSession(vault, shell);
    bindHiddenScope(shell, session);
    installHiddenSourceAccess();
    window->show();
    pumpEvents();
  }

  // The session is a child of shell and goes with the window's widgets, before the base fixture is
  // torn down. nav, shell and session dangle afterwards.
  void TearDown() override {
    window.reset();
    HiddenSessionTest::TearDown();
  }

  bool request(HiddenVisibility visibility) { return wait(session->request(shell, visibility)); }

  // Returns the page itself, not the view hiddenRoute may put around it. Loss of access deletes
  // the page while that view stays, so a caller that outlives the grant holds the result in a
  // QPointer.
  QWidget* pushHidden(const QString& name) {
    auto* page = new QLabel(name);
    page->setObjectName(name);
    nav->push(hiddenRoute(shell, page));
    nav->finishAnimations();
    pumpEvents();
    return page;
  }

  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
  QWidget* shell = nullptr;
  HiddenViewSession* session = nullptr;
};

TEST_F(HiddenItemsTest, ShowingHiddenItemsNeedsALeaseAndExcludeEndsEveryEarlierGrant) {
  QSignalSpy changed(session, &HiddenViewSession::changed);
  EXPECT_FALSE(session->allowed());
  EXPECT_EQ(session->queryMode(), 0);
  EXPECT_FALSE(HiddenScope::of(shell)->active());

  answerVerify(false);
  EXPECT_FALSE(request(HiddenVisibility::include));
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  EXPECT_EQ(changed.count(), 0);

  answerVerify(true);
  ASSERT_TRUE(request(HiddenVisibility::include));
  EXPECT_TRUE(session->allowed());
  EXPECT_EQ(session->queryMode(), 1);
  EXPECT_TRUE(HiddenScope::of(shell)->active());
  const auto underInclude = session->captureAccess();
  ASSERT_TRUE(request(HiddenVisibility::only));  // include <-> only keeps earlier grants
  // Two prompts so far, the refused one and the granted one. Going from include to only ran on the
  // lease that was still valid.
  EXPECT_EQ(verifyCalls, 2);
  EXPECT_TRUE(underInclude());
  EXPECT_EQ(session->queryMode(), 2);

  ASSERT_TRUE(request(HiddenVisibility::exclude));
  EXPECT_FALSE(underInclude());
  EXPECT_FALSE(HiddenScope::of(shell)->active());
  // The lease is still valid: hidden items come back without a prompt, but
  // a grant captured before the exclude never holds again.
  ASSERT_TRUE(request(HiddenVisibility::include));
  EXPECT_EQ(verifyCalls, 2);
  EXPECT_FALSE(underInclude());
  EXPECT_TRUE(HiddenScope::of(shell)->canAccess());
}

TEST_F(HiddenItemsTest, OverlappingRequestsLetOnlyTheLatestApply) {
  answerVerify(std::nullopt);
  auto first = session->request(shell, HiddenVisibility::include);
  pumpEvents();
  // The second request fails at once but still counts as the newest, and this is what makes the
  // first one fail after its own verification succeeds. The lease won by the first remains, so the
  // third request applies with verifyCalls still at 1.
  EXPECT_FALSE(wait(session->request(shell, HiddenVisibility::include)));  // the lease is already asking
  pendingVerify.setValue(true);
  EXPECT_FALSE(wait(first));  // superseded, although the lease was granted
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  EXPECT_TRUE(request(HiddenVisibility::include));
  EXPECT_EQ(verifyCalls, 1);
}

TEST_F(HiddenItemsTest, ExcludeDuringAuthorisationEndsIt) {
  answerVerify(std::nullopt);
  auto pending = session->request(shell, HiddenVisibility::only);
  pumpEvents();
  // verifyCurrent is the test by which the running verification learns whether it is still wanted.
  // It has to hold here, or its false after the exclude would prove nothing.
  ASSERT_TRUE(verifyCurrent && verifyCurrent());
  EXPECT_TRUE(request(HiddenVisibility::exclude));
  EXPECT_FALSE(verifyCurrent());  // the dialog closes: its request is over
  // A yes that arrives after the exclude must not leave a valid lease behind, or a later include
  // would pass without a prompt.
  pendingVerify.setValue(true);
  EXPECT_FALSE(wait(pending));
  EXPECT_FALSE(session->lease()->valid());
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
}

TEST_F(HiddenItemsTest, LossOfTheLeaseCoversPagesAndClosesMenusForGood) {
  ASSERT_TRUE(request(HiddenVisibility::include));
  QPointer<QWidget> page = pushHidden("hiddenPage");
  ASSERT_TRUE(page && page->isVisible());

  auto token = HiddenMenuAccess::capture(shell);
  EXPECT_TRUE(token->isActive());
  QSignalSpy lapsed(token.get(), &HiddenMenuAccess::lapsedChanged);
  auto* card = new QLabel("menu");
  auto* boundary = new HiddenMenuBoundary(token, card);
  auto dialogRoute = engine::makeDialogRoute(boundary);
  QPointer<engine::Route> dialog = dialogRoute.get();
  nav->push(std::move(dialogRoute));
  nav->finishAnimations();
  ASSERT_TRUE(boundary->isShowingChild());

  // No settings are bound, so the lease runs for the default duration and ends when the clock
  // reaches it. The checks below run without pumping events: visibility, token and boundary have
  // to react inside this call.
  clock.advance(SensitiveLease::kDefaultDuration);  // the lease expires
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  EXPECT_TRUE(token->isLapsed());
  EXPECT_EQ(lapsed.count(), 1);
  EXPECT_FALSE(token->allowed());
  EXPECT_FALSE(boundary->isShowingChild());
  ASSERT_TRUE(dialog && dialog->isActive());  // closed after the next frame
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_TRUE(!dialog || !dialog->isActive());

  // Deferred deletes wait for the event loop, so they are run here before the page pointer is
  // read.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(page);  // the content is gone, a cover stands in its place
  QWidget* guard = window->findChild<QWidget*>("hiddenPageGuard");
  ASSERT_TRUE(guard);
  const auto covers = guard->findChildren<QWidget*>();
  EXPECT_TRUE(std::any_of(covers.begin(), covers.end(), [](QWidget* w) { return isHiddenCover(w); }));

  // Access granted again: the old page and the old token stay closed.
  ASSERT_TRUE(request(HiddenVisibility::include));
  EXPECT_FALSE(token->allowed());
  EXPECT_TRUE(guard->findChildren<QLabel*>("hiddenPage").isEmpty());
}

TEST_F(HiddenItemsTest, NothingIsWrappedOrGuardedOutsideHiddenViewing) {
  auto* page = new QLabel("plain");
  // Without an active scope the page comes back unwrapped and no route has taken it, so the test
  // deletes it.
  EXPECT_EQ(protectHiddenPage(shell, page), page);
  delete page;

  // A context of its own below shell can be destroyed alone, which shows that guard and token end
  // with their context even when no hidden access was involved.
  auto context = std::make_unique<QWidget>(shell);
  const auto guard = hiddenExportGuard(context.get());
  EXPECT_TRUE(guard());
  EXPECT_TRUE(wait(confirmHiddenExport(context.get())));  // no dialog
  auto token = HiddenMenuAccess::capture(context.get());
  EXPECT_FALSE(token->isActive());
  EXPECT_TRUE(token->allowed());
  context.reset();
  EXPECT_FALSE(guard());
  EXPECT_FALSE(token->allowed());
}

TEST_F(HiddenItemsTest, ExportGuardFollowsTheGrantItWasTakenUnder) {
  ASSERT_TRUE(request(HiddenVisibility::include));
  const auto guard = hiddenExportGuard(shell);
  EXPECT_TRUE(guard());

  // Access lost while the export confirmation is open: the answer is no.
  const std::size_t before = nav->routes().size();
  auto answer = confirmHiddenExport(shell);
  pumpEvents();
  EXPECT_EQ(nav->routes().size(), before + 1);  // the question is shown
  SensitiveLease::revokeAll();
  engine::FrameScheduler::instance().pumpFrame();
  pumpEvents();
  EXPECT_FALSE(wait(answer));
  EXPECT_FALSE(guard());
  EXPECT_TRUE(wait(confirmHiddenExport(shell)));  // hidden items are no longer shown: nothing to ask
}

TEST_F(HiddenItemsTest, DisposedTokenKeepsFollowingAccessWhileABoundaryHoldsIt) {
  ASSERT_TRUE(request(HiddenVisibility::include));
  auto token = HiddenMenuAccess::capture(shell);
  bool lapseHandled = false;
  auto boundary = std::make_unique<HiddenMenuBoundary>(token, new QLabel("sheet"), [&] { lapseHandled = true; });
  // Disposing ends allowed at once, but the boundary still counts as a holder, so the token goes
  // on following access and the sheet stays up. It finishes when boundary.reset() drops the last
  // holder.
  token->dispose();
  EXPECT_FALSE(token->allowed());
  EXPECT_FALSE(token->isFinished());
  EXPECT_TRUE(boundary->isShowingChild());

  ASSERT_TRUE(request(HiddenVisibility::exclude));
  EXPECT_FALSE(boundary->isShowingChild());
  engine::FrameScheduler::instance().pumpFrame();
  EXPECT_TRUE(lapseHandled);  // the boundary's own handler instead of removing a route
  boundary.reset();
  EXPECT_TRUE(token->isFinished());

  // A finished token shows nothing and closes nothing.
  HiddenMenuBoundary late(token, new QLabel("late"));
  EXPECT_FALSE(late.isShowingChild());
}

TEST_F(HiddenItemsTest, VerificationTimeSettingBoundsAndEndsViewing) {
  testing::MemoryStore store;
  // The store lives on the stack, so the shared pointer gets a deleter that does nothing. It is
  // declared before settings and therefore outlives it.
  SettingsController settings(std::shared_ptr<KeyValueStore>(&store, [](auto*) {}));
  session->bindSettings(&settings);
  EXPECT_EQ(session->lease()->duration(), std::chrono::seconds(settings.passwordVerificationSeconds()));

  wait(settings.setPasswordVerificationSeconds(30));
  pumpEvents();
  EXPECT_EQ(session->lease()->duration(), 30s);
  ASSERT_TRUE(request(HiddenVisibility::include));
  wait(settings.setAutoLockSeconds(60));  // an unrelated change keeps viewing
  pumpEvents();
  EXPECT_TRUE(session->allowed());
  wait(settings.setPasswordVerificationSeconds(60));  // a new time ends it
  pumpEvents();
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  ASSERT_TRUE(request(HiddenVisibility::include));
  // The lease taken after the change lasts 60 s; moving the clock by exactly 60 s ends it, so the
  // last instant is already outside.
  clock.advance(60s);
  EXPECT_FALSE(session->allowed());
}

TEST_F(HiddenItemsTest, LockingTheAppEndsViewing) {
  ASSERT_TRUE(request(HiddenVisibility::include));
  const auto access = session->captureAccess();
  appPrivacyLocked().setValue(true);  // the lock overlay is up: nothing passes
  // Both fail on the lock flag alone, before a lease has been revoked.
  EXPECT_FALSE(session->allowed());
  EXPECT_FALSE(access());
  SensitiveLease::revokeAll();  // the desktop lock's revoke
  appPrivacyLocked().setValue(false);
  EXPECT_EQ(session->visibility(), HiddenVisibility::exclude);
  EXPECT_FALSE(access());
}

}  // namespace
}  // namespace orlimar
