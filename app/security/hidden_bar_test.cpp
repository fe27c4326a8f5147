// The hidden-visibility bar: its texts, its two layouts and its button.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QtTest/QTest>

#include "l10n/locale_scope.h"
#include "security/hidden_bar.h"
#include "shell/kit/kit_text.h"

namespace orlimar {
namespace {

class HiddenBarTest : public ::testing::Test {
 protected:
  // The tests compare exact English strings, so the language is fixed for each test instead of
  // coming from the system.
  LocaleScope locale{QStringList{QStringLiteral("en")}};
};

TEST_F(HiddenBarTest, ShowsNothingWhileHiddenItemsAreExcluded) {
  HiddenVisibilityBar bar(HiddenVisibility::exclude, [] {});
  bar.resize(600, 10);
  EXPECT_EQ(bar.heightForWidth(600), 0);
  EXPECT_EQ(bar.sizeHint(), QSize(0, 0));
  // The bar itself is never shown here, so isVisible() would be false in any state; isHidden()
  // asks about the button alone.
  EXPECT_TRUE(bar.endButton()->isHidden());
}

TEST_F(HiddenBarTest, TitleFollowsTheVisibilityAndTheButtonEndsViewing) {
  int ended = 0;
  HiddenVisibilityBar bar(HiddenVisibility::only, [&ended] { ++ended; });
  EXPECT_EQ(bar.objectName(), "hiddenVisibilityBar");
  EXPECT_EQ(bar.title(), "Viewing hidden content only");
  EXPECT_EQ(bar.hint(), "Visible for this session. Items stay hidden.");
  bar.setVisibility(HiddenVisibility::include);
  EXPECT_EQ(bar.title(), "Hidden content is visible");
  // title() computes its text on demand, so the label is checked too: it changes only if restyle()
  // has run.
  EXPECT_EQ(bar.findChild<KitText*>("hiddenVisibilityTitle")->text(), "Hidden content is visible");

  QAbstractButton* button = bar.findChild<QAbstractButton*>("restoreHiddenVisibility");
  ASSERT_EQ(button, bar.endButton());
  EXPECT_EQ(button->text(), "End viewing");
  EXPECT_GE(button->sizeHint().width(), 44);
  EXPECT_GE(button->sizeHint().height(), 44);
  // The button needs a real place in a shown bar before a mouse click is simulated on it.
  bar.resize(600, bar.heightForWidth(600));
  bar.show();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(ended, 1);

  bar.setVisibility(HiddenVisibility::exclude);
  EXPECT_EQ(bar.heightForWidth(600), 0);
}

TEST_F(HiddenBarTest, NarrowWidthPutsTheButtonOnItsOwnLineAtTheEnd) {
  HiddenVisibilityBar bar(HiddenVisibility::only, [] {});
  bar.show();
  bar.resize(640, bar.heightForWidth(640));
  EXPECT_FALSE(bar.isTwoRows());
  const int oneRowHeight = bar.height();
  const QRect wideButton = bar.endButton()->geometry();
  // The button is centred in the only row: 44 high in a 68 high bar, its top is at 12, well above
  // 34.
  EXPECT_LT(wideButton.top(), oneRowHeight / 2);  // beside the texts

  // Padding leaves 300 - 28 = 272 for the title, the button and the 120 of slack, too little for
  // one row.
  bar.resize(300, bar.heightForWidth(300));
  EXPECT_TRUE(bar.isTwoRows());
  EXPECT_GT(bar.height(), oneRowHeight);
  const QRect button = bar.endButton()->geometry();
  const QRect title = bar.findChild<KitText*>("hiddenVisibilityTitle")->geometry();
  EXPECT_GE(button.top(), title.bottom());      // below the texts
  // The right padding is 14 and right() is inclusive, so the expected edge is 285 in a 300 wide
  // bar; 20 leaves some tolerance.
  EXPECT_GE(button.right(), bar.width() - 20);  // aligned to the end
}

}  // namespace
}  // namespace orlimar
