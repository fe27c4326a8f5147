// The sync rows: what each channel shows, and what locks while the page runs
// a sync settings action. No sync is launched here, so "sync now" is never
// available.
#include <gtest/gtest.h>

#include "engine/platform/scoped_override.h"
#include "l10n/texts.h"
#include "settings/settings.h"
#include "shell/kit/kit_text.h"
#include "sync/sync_launch.h"
#include "sync/sync_network_tile.h"
#include "sync/testkit/sync_page_test_support.h"
#include "sync/sync_settings_rows.h"
#include "vault/vault_hooks.h"

#include <QVBoxLayout>

namespace orlimar {
namespace {

using testing::FixedLocation;

class SyncRows : public testing::SyncPageFixture {
 protected:
  void SetUp() override {
    SyncPageFixture::SetUp();
    auto* page = new QWidget;
    SettingsScope::provide(page, &settings);
    rows = new SyncSettingsRows(nullptr, {.onChannel = [this](const QString& c) { chosen << c; },
                                          .onEdit = [this] { ++edits; },
                                          .onSyncNow = [this] { ++syncNows; }});
    (new QVBoxLayout(page))->addWidget(rows);
    window.navigator->push(engine::fadeThrough(page));
    settle();
  }
  void show(const char* channel) {
    location->shown.channel = QString::fromLatin1(channel);
    rows->refresh();
    settle();
  }
  bool visible(QWidget* w) const { return w && w->isVisibleTo(rows); }

  std::shared_ptr<FixedLocation> location = std::make_shared<FixedLocation>();
  engine::ScopedOverride<std::shared_ptr<SyncLocationStore>> store{vaultHooks().syncLocations, location};
  SettingsController settings{std::make_shared<testing::MemoryStore>()};
  SyncSettingsRows* rows = nullptr;
  QStringList chosen;
  int edits = 0;
  int syncNows = 0;
};

TEST_F(SyncRows, EachChannelShowsItsRows) {
  struct Case {
    const char* channel;
    bool status;
    bool edit;
    bool systemNote;
  };
  for (const Case& c : {Case{"none", false, false, false}, Case{"icloud", true, false, true},
                        Case{"folder", true, true, true}, Case{"webdav", true, true, false}}) {
    SCOPED_TRACE(c.channel);
    show(c.channel);
    EXPECT_EQ(rows->channelPicker()->value(), QString::fromLatin1(c.channel));
    EXPECT_EQ(visible(rows->findChild<QWidget*>(QStringLiteral("sync-status-actions"))), c.status);
    EXPECT_EQ(visible(rows->networkTile()), c.status);
    EXPECT_EQ(visible(rows->editButton()), c.edit);
    if (c.status) EXPECT_EQ(visible(rows->networkTile()->systemNote()), c.systemNote);
    // Without a launched sync there is nothing to sync now, and no telemetry.
    EXPECT_FALSE(rows->syncNowButton()->isEnabled());
    EXPECT_FALSE(visible(rows->findChild<QWidget*>(QStringLiteral("sync-telemetry"))));
  }
  auto* unavailable = dynamic_cast<KitText*>(rows->findChild<QWidget*>(QStringLiteral("sync-session-unavailable")));
  ASSERT_NE(unavailable, nullptr);
  // Earlier tests of this program may have launched sync for a vault of theirs.
  EXPECT_EQ(unavailable->text(), syncVault() ? texts().syncNotReady() : texts().syncUnlockToStart());
}

// iCloud Drive has no client on this system: the picker never offers it,
// and shows it only while a setting from elsewhere still names it.
TEST_F(SyncRows, ThePickerOffersOnlyChannelsThisSystemCanHave) {
  const auto offered = [this] {
    QStringList values;
    for (const auto& item : rows->channelPicker()->items()) values << item.first;
    return values;
  };
  const QStringList here{QStringLiteral("none"), QStringLiteral("folder"), QStringLiteral("webdav"),
                         QStringLiteral("s3"),   QStringLiteral("gdrive"), QStringLiteral("dropbox")};
  show("webdav");
  EXPECT_EQ(offered(), here);
  show("icloud");
  EXPECT_TRUE(offered().contains(QStringLiteral("icloud")));
  EXPECT_EQ(rows->channelPicker()->value(), QStringLiteral("icloud"));
  show("none");
  EXPECT_EQ(offered(), here);
}

TEST_F(SyncRows, APageActionLocksThePickerAndTheEditButton) {
  show("folder");
  EXPECT_TRUE(rows->channelPicker()->isEffectivelyEnabled());
  EXPECT_TRUE(rows->editButton()->isEnabled());

  rows->setAction(true, false);  // a channel switch
  EXPECT_FALSE(rows->channelPicker()->isEffectivelyEnabled());
  EXPECT_TRUE(rows->channelPicker()->isLoading());
  EXPECT_FALSE(rows->editButton()->isEnabled());
  EXPECT_FALSE(rows->editButton()->isBusy());

  rows->setAction(true, true);  // an edit
  EXPECT_FALSE(rows->channelPicker()->isLoading());
  EXPECT_TRUE(rows->editButton()->isBusy());

  rows->setAction(false, false);
  EXPECT_TRUE(rows->channelPicker()->isEffectivelyEnabled());
  EXPECT_FALSE(rows->editButton()->isBusy());
}

TEST_F(SyncRows, SyncNowNeedsAVaultSessionAndEditingDoesNot) {
  show("folder");
  rows->editButton()->run();
  rows->syncNowButton()->run();
  settle();
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(syncNows, 0);
}

}  // namespace
}  // namespace orlimar
