// Links of the restricted HTML preview open only after the user confirmed the
// exact address, one confirmation at a time; an address that may not open
// (anything but http, https and mailto) ends in the error card.

#include "documents/html_preview.h"
#include "engine/testkit/settle.h"
#include "engine/testkit/testing.h"
#include "engine/testkit/ui_test_support.h"
#include "l10n/locale_scope.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/vault_source.h"

#include <gtest/gtest.h>

#include <QTest>

#include <memory>

namespace orlimar {
namespace {

using engine::testkit::pumpEvents;
using engine::testkit::settle;

// Shows the preview as a route of its own; a dialog counts as shown while the current route is
// another one than home.
class HtmlLinkTest : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    if (!LocaleScope::instance()) locale = std::make_unique<LocaleScope>(QStringList{QStringLiteral("en")});
    // The window gets the address of a fixture member, which is why TearDown clears it again
    // before the fixture goes.
    VaultSectionScope::provide(window.get(), &section);
    // The callback reads accepts at each call, so a test can switch input off and on after the
    // preview is built.
    preview = new HtmlPreview(QStringLiteral("<p><a href=\"https://a.test\">a</a></p>"), [this] { return accepts; });
    nav->push(engine::fadeThrough(preview));
    settle(nav);
    // Taken after settling, when the push of the preview has finished; dialogShown compares
    // against it.
    home = nav->currentRoute();
  }
  void TearDown() override {
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }
  QWidget* top(const char* name) const {
    return nav->currentRoute()->page()->findChild<QWidget*>(QString::fromLatin1(name));
  }
  bool dialogShown() const { return nav->currentRoute() != home; }
  VaultFeedbackCard* card() const {
    return static_cast<VaultFeedbackCard*>(preview->findChild<QWidget*>(QStringLiteral("htmlLinkFailure")));
  }

  std::unique_ptr<LocaleScope> locale;
  VaultSectionScope section{[] { return true; }};
  HtmlPreview* preview = nullptr;
  engine::Route* home = nullptr;
  bool accepts = true;
};

TEST_F(HtmlLinkTest, OneConfirmationAtATimeAndCancelOpensNothing) {
  // Blank text trims to an empty address and returns before a dialog is asked for.
  preview->confirmOpenLink(QStringLiteral("   "));
  settle(nav);
  EXPECT_FALSE(dialogShown());
  accepts = false;
  preview->confirmOpenLink(QStringLiteral("https://a.test"));
  settle(nav);
  EXPECT_FALSE(dialogShown());
  accepts = true;

  preview->confirmOpenLink(QStringLiteral("  https://a.test/x  "));
  settle(nav);
  ASSERT_TRUE(dialogShown());
  engine::Route* dialog = nav->currentRoute();
  EXPECT_TRUE(preview->linkBusy());
  // linkBusy_ is still set by the first address, so this call returns at once; it is not queued,
  // and the same dialog stays on top.
  preview->confirmOpenLink(QStringLiteral("https://b.test"));  // a second tap meanwhile
  settle(nav);
  EXPECT_EQ(nav->currentRoute(), dialog);

  QTest::mouseClick(top("VaultDialogCancel"), Qt::LeftButton);
  settle(nav);
  EXPECT_FALSE(dialogShown());
  // Declining ends the busy state but records no failure, since failedLink_ changes only after a
  // yes.
  EXPECT_FALSE(preview->linkBusy());
  EXPECT_FALSE(preview->failedLink());
  EXPECT_FALSE(card()->isVisible());
}

TEST_F(HtmlLinkTest, AConfirmedAddressThatMayNotOpenShowsTheErrorCard) {
  // The kind of address is not checked before the dialog, so this one is asked about too. It fails
  // after the confirmation, when the opener throws, and the trimmed text is kept as the failed
  // link.
  preview->confirmOpenLink(QStringLiteral(" javascript:alert(1) "));
  settle(nav);
  ASSERT_TRUE(dialogShown());
  QTest::mouseClick(top("VaultDialogConfirm"), Qt::LeftButton);
  settle(nav);
  EXPECT_FALSE(dialogShown());
  EXPECT_EQ(preview->failedLink(), QStringLiteral("javascript:alert(1)"));
  // A widget is visible only when its ancestors are, so this check tells a hidden preview from a
  // hidden card.
  ASSERT_TRUE(preview->isVisible());
  ASSERT_TRUE(card()->isVisible());
  EXPECT_EQ(card()->fields().message, QStringLiteral("Couldn't open this file"));

  // Retry asks again for the same address.
  card()->fields().onAction();
  settle(nav);
  EXPECT_TRUE(dialogShown());
  QTest::mouseClick(top("VaultDialogCancel"), Qt::LeftButton);
  settle(nav);
  // The retry was cancelled, and the earlier failure is cleared only once the user confirms, so it
  // is still there.
  EXPECT_EQ(preview->failedLink(), QStringLiteral("javascript:alert(1)"));
}

}  // namespace
}  // namespace orlimar
