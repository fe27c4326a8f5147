// The network row: the question before allowing metered networks, the
// acknowledged write, and the failure card that a newer write retires.
#include <gtest/gtest.h>

#include "engine/testkit/testing.h"
#include "l10n/texts.h"
#include "settings/key_value_store.h"
#include "settings/settings.h"
#include "settings/testkit/memory_store.h"
#include "shell/feedback/action_feedback.h"
#include "shell/kit/kit_text.h"
#include "sync/sync_network_tile.h"
#include "sync/testkit/sync_page_test_support.h"

#include <QVBoxLayout>

namespace orlimar {
namespace {

// Puts the tile on a pushed page with a real SettingsController over an in-memory store, so each
// test sees both the widgets and the writes that reach the store.
class NetworkTile : public testing::SyncPageFixture {
 protected:
  void SetUp() override {
    SyncPageFixture::SetUp();
    settings = std::make_unique<SettingsController>(store);
    auto* page = new QWidget;
    // Provided on the page before the tile is added to it, since the tile redraws from the
    // controller.
    SettingsScope::provide(page, settings.get());
    tile = new SyncNetworkSettingTile([this](const QString& message) { fallback << message; });
    (new QVBoxLayout(page))->addWidget(tile);
    // apply() returns early unless the tile's route is current, so the page has to be pushed
    // before a test can choose anything.
    window.navigator->push(engine::fadeThrough(page));
    settle();
  }
  QWidget* question() const { return top("VaultConfirm"); }
  void answer(bool confirm) {
    // Needs an open question, because question() is null otherwise and is dereferenced here.
    click(question()->findChild<QWidget*>(confirm ? "VaultDialogConfirm" : "VaultDialogCancel"));
  }
  // Asks about visibility relative to the tile, so the answer does not depend on the window being
  // on screen.
  bool cardShown() const { return tile->errorCard()->isVisibleTo(tile); }

  std::shared_ptr<testing::MemoryStore> store = std::make_shared<testing::MemoryStore>();
  std::unique_ptr<SettingsController> settings;
  SyncNetworkSettingTile* tile = nullptr;
  QStringList fallback;
};

TEST_F(NetworkTile, OnlyAllowingMeteredNetworksAsks) {
  // false is already the value in force, yet it is written, and without a question.
  tile->apply(false);
  settle();
  EXPECT_EQ(question(), nullptr);
  EXPECT_EQ(store->writes, QStringList{QStringLiteral("syncAllowMetered=false")});

  tile->apply(true);
  settle();
  ASSERT_NE(question(), nullptr);
  EXPECT_FALSE(tile->picker()->isEffectivelyEnabled()) << "no second choice while asking";
  answer(false);
  EXPECT_EQ(store->writes.size(), 1) << "declined: nothing written";
  // The setting follows the answer, not the pick: declining leaves it false.
  EXPECT_FALSE(settings->syncAllowMetered());
  EXPECT_TRUE(tile->picker()->isEffectivelyEnabled());

  tile->apply(true);
  settle();
  answer(true);
  EXPECT_EQ(store->writes.last(), QStringLiteral("syncAllowMetered=true"));
  EXPECT_TRUE(settings->syncAllowMetered());
}

TEST_F(NetworkTile, AnUnacknowledgedWriteStaysUntilTheSettingIsWrittenAgain) {
  // The store still records a refused write, which is why the list below holds two equal entries
  // after the retry.
  store->refuse = true;
  tile->apply(true);
  settle();
  answer(true);
  ASSERT_TRUE(cardShown());
  EXPECT_EQ(tile->errorCard()->fields().message, SyncNetworkSettingTile::failureMessage(true));
  EXPECT_TRUE(fallback.isEmpty()) << "shown in the row while the page is on top";

  // Retry writes the same value again without asking.
  store->refuse = false;
  ASSERT_TRUE(tile->errorCard()->fields().onAction);
  // Runs the card's action directly; it calls apply(true, true), and the second argument skips the
  // question.
  tile->errorCard()->fields().onAction();
  settle();
  EXPECT_EQ(question(), nullptr);
  EXPECT_EQ(store->writes,
            (QStringList{QStringLiteral("syncAllowMetered=true"), QStringLiteral("syncAllowMetered=true")}));
  EXPECT_FALSE(cardShown());

  // A failed write of true, then a good write of false: the card goes.
  store->refuse = true;
  tile->apply(true);
  settle();
  answer(true);
  ASSERT_TRUE(cardShown());
  store->refuse = false;
  // No answer() follows, because choosing false does not ask.
  tile->apply(false);
  settle();
  EXPECT_FALSE(cardShown());
}

TEST_F(NetworkTile, TheNoteNamesTheSystemForChannelsItSyncs) {
  for (const char* channel : {"icloud", "folder"}) {
    tile->setChannel(QString::fromLatin1(channel));
    // isHidden() reads the note's own flag, which setChannel() sets, whatever the state of its
    // parents.
    EXPECT_FALSE(tile->systemNote()->isHidden()) << channel;
  }
  tile->setChannel(QStringLiteral("webdav"));
  EXPECT_TRUE(tile->systemNote()->isHidden());
  EXPECT_EQ(tile->note()->text(), texts().syncNetworkPolicyNote());
}

}  // namespace
}  // namespace orlimar
