#pragma once

// Shared by the hidden-items tests: an unlocked session of one vault on the
// fake clock, the standard lease hooks, no biometrics, and a password dialog
// the test answers. The vault is a fake unless a test puts in a real one.

#include <gtest/gtest.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/testkit/fake_clock.h"
#include "engine/async/frame_scheduler.h"
#include "engine/testkit/testing.h"
#include "engine/platform/scoped_override.h"
#include "l10n/locale_scope.h"
#include "security/app_lifecycle.h"
#include "security/lease.h"
#include "security/local_auth.h"
#include "security/testkit/security_test_fakes.h"
#include "session/session_flags.h"
#include "shell/frame/relock.h"
#include "session/session.h"
#include "security/security_hooks.h"
#include "shell/feedback/shell_hooks.h"

namespace orlimar::testing {

class HiddenSessionTest : public ::testing::Test {
 protected:
  engine::ScopedOverride<SecurityHooks> security_{securityHooks()};
  engine::ScopedOverride<std::shared_ptr<LocalAuth>> localAuth_{LocalAuth::backend()};
  engine::ScopedOverride<ShellHooks> shell_{shellHooks()};

  void SetUp() override {
    startSession(std::make_shared<TestVault>());
    auth = std::make_shared<FakeLocalAuth>();
    auth->supported = false;
    LocalAuth::backend() = auth;
    installSensitiveLeaseHooks();
    answerVerify(true);
  }

  void TearDown() override {
    appVault().reset();
    appUnlocked().setValue(false);
    appPrivacyLocked().setValue(false);
    AppLifecycle::instance().report(AppLifecycleState::resumed);
    engine::FrameScheduler::instance().pumpFrame();
  }

  void startSession(std::shared_ptr<AppVault> v) {
    vault = std::move(v);
    appVault() = vault;
    appUnlocked().setValue(true);
    appPrivacyLocked().setValue(false);
    AppLifecycle::instance().report(AppLifecycleState::resumed);
  }

  // The password dialog answers `answer` at once; nothing: it stays open
  // until pendingVerify is completed.
  void answerVerify(std::optional<bool> answer) {
    securityHooks().leases.verifyPassword = [this, answer](QWidget*, const std::shared_ptr<AppVault>&,
                                                           std::function<bool()> isCurrent) {
      ++verifyCalls;
      verifyCurrent = std::move(isCurrent);
      if (answer) return engine::makeReadyFuture(std::optional<bool>(*answer));
      pendingVerify = engine::Promise<std::optional<bool>>();
      return pendingVerify.future();
    };
  }

  template<typename T>
  static decltype(auto) wait(const engine::Future<T>& future) {
    return engine::testkit::waitFor(future);
  }

  engine::FakeClock clock;
  engine::ScopedClock scopedClock{clock};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
  std::shared_ptr<AppVault> vault;
  std::shared_ptr<FakeLocalAuth> auth;
  int verifyCalls = 0;
  std::function<bool()> verifyCurrent;
  engine::Promise<std::optional<bool>> pendingVerify;
};

}  // namespace orlimar::testing
