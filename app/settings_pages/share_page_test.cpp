/*
 * Runs the sharing page in a real navigator, with a SettingsController on top of in-memory
 * preferences. The test flips toggles, pumps the event loop until the saves are through, then
 * compares the stored bits with what the page shows.
 */
#include "settings_pages/share_page.h"

#include "engine/testkit/testing.h"
#include "engine/ui/navigator.h"
#include "engine/ui/routes.h"
#include "l10n/locale_scope.h"
#include "settings/settings.h"
#include "shell/dialogs/settings_feedback.h"
#include "shell/dialogs/settings_kit.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace orlimar {
namespace {

class SharePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.resize(800, 900);
    navigator_ = new engine::Navigator(&window_);
    navigator_->setGeometry(window_.rect());
    host_ = new QWidget;
    SettingsScope::provide(host_, &settings_);
    navigator_->push(engine::fadeThrough(host_));
    // The vault may be null here because the page reads only the failure callback, which collects
    // its messages in fallback_.
    page_ = makeShareSettingsPage({nullptr, [this](const QString& m) { fallback_ << m; }});
    navigator_->push(engine::fadeThrough(page_));
    SettingsScope::provide(page_, &settings_);
    navigator_->finishAnimations();
    window_.show();
    engine::testkit::pumpEvents();
  }

  SettingsToggleTile* field(const char* name) {
    return page_->findChild<SettingsToggleTile*>(QStringLiteral("share-field-") + QLatin1String(name));
  }
  // Asks for visibility relative to window_; an unknown name also counts as not shown.
  bool shown(const char* name) {
    QWidget* w = page_->findChild<QWidget*>(QLatin1String(name));
    return w && w->isVisibleTo(&window_);
  }
  // Gives -1 when nothing has been stored, which keeps that case apart from 0, the empty scope.
  qint64 storedScope() const {
    return std::get<qint64>(
        preferences_->values.value(QStringLiteral("redactScope"), engine::PreferenceValue(qint64(-1))));
  }

  LocaleScope locale_{QStringList{QStringLiteral("en")}};
  std::shared_ptr<testing::MemoryPreferences> preferences_ = std::make_shared<testing::MemoryPreferences>();
  // Must follow preferences_, which it is built from, and precede window_, so that the widgets are
  // destroyed while the controller still exists.
  SettingsController settings_{preferences_};
  QWidget window_;
  engine::Navigator* navigator_ = nullptr;
  QWidget* host_ = nullptr;
  QWidget* page_ = nullptr;
  QStringList fallback_;
};

// Two fields turned off one right after the other both take effect, and a
// scope without any field says that nothing will be removed.
TEST_F(SharePageTest, QuickChangesComposeAndAnEmptyScopeSaysSo) {
  for (const char* name : {"gps", "device", "time", "software", "maker"}) ASSERT_TRUE(field(name)) << name;
  EXPECT_TRUE(shown("share-scope-hint"));
  EXPECT_FALSE(shown("share-scope-empty"));

  // No events are pumped between the two toggles. If the second save started from the old scope,
  // one of the two bits would survive and the result would be 29 or 30.
  field("gps")->toggle();
  field("device")->toggle();
  engine::testkit::pumpUntil([&] { return !field("gps")->isSaving() && !field("device")->isSaving(); });
  // 28 is 4 + 8 + 16, the three fields still on; the two turned off held 1 and 2.
  EXPECT_EQ(storedScope(), 28);
  EXPECT_FALSE(field("gps")->isOn());
  EXPECT_TRUE(field("time")->isOn());

  for (const char* name : {"time", "software", "maker"}) field(name)->toggle();
  engine::testkit::pumpUntil([&] { return settings_.redactScope().isEmpty(); });
  // The wait above watches the controller only; this lets the page catch up before its footers are
  // checked.
  engine::testkit::pumpEvents();
  EXPECT_EQ(storedScope(), 0);
  EXPECT_FALSE(shown("share-scope-hint"));
  EXPECT_TRUE(shown("share-scope-empty"));
  EXPECT_TRUE(fallback_.isEmpty());
}

}  // namespace
}  // namespace orlimar
