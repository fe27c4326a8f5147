#pragma once

// For the compression pages' tests: a shown window whose home route sits in
// a current vault section of an open vault, in English, with the app in the
// foreground; click() presses a button and lets the frames settle.

#include <QAbstractButton>
#include <QTest>

#include <memory>

#include "engine/testkit/ui_test_support.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "session/session.h"
#include "shell/feedback/vault_source.h"
#include "vault/testkit/vault_test_support.h"

namespace orlimar::testing {

class CompressionPageTest : public engine::uitest::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    home = pushHome();
    VaultSectionScope::provide(window.get(), &section);
    appVault() = vault;
    AppLifecycle::instance().report(AppLifecycleState::resumed);
  }
  void TearDown() override {
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    appVault().reset();
    VaultSectionScope::provide(window.get(), nullptr);
    UiTest::TearDown();
  }

  void click(QAbstractButton* button) {
    ASSERT_TRUE(button && button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    settleFrames();
  }

  LocaleScope locale{QStringList{QStringLiteral("en")}};
  VaultSectionScope section{[] { return true; }};
  std::shared_ptr<AppVault> vault = std::make_shared<ForwardingVault>();
  engine::Route* home = nullptr;
};

}  // namespace orlimar::testing
