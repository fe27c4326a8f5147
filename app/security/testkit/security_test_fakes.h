#pragma once

// Fakes shared by the security tests: the test vault (vault/testkit), a keychain whose
// calls can be made to fail one by one, and a local-authentication back end.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/async/event_stream.h"
#include "engine/async/future.h"
#include "engine/platform/keychain.h"
#include "security/local_auth.h"
#include "settings/key_value_store.h"
#include "settings/testkit/memory_store.h"
#include "support/wait_until.h"
#include "vault/bridge/native_handles.h"
#include "vault/testkit/test_vault.h"

namespace orlimar::testing {

// Runs the event loop (waiting for events, so native replies and worker
// threads get through) until done() holds or the time is up.
inline bool settle(const std::function<bool()>& done, int timeoutMs = 60000) {
  return testsupport::waitUntil(done, std::chrono::milliseconds(timeoutMs));
}

template<typename T>
engine::Future<T> failWith(const char* what) {
  return engine::makeFailedFuture<T>(std::make_exception_ptr(std::runtime_error(what)));
}

// One item at most matters to these tests; every call is recorded.
class ScriptedKeychain final : public engine::Keychain {
 public:
  std::optional<QString> item;
  bool failRead = false;
  bool failWrite = false;
  bool failRemove = false;
  QStringList calls;

  engine::Future<std::optional<QString>> read(const QString&) override {
    calls << QStringLiteral("read");
    if (failRead) return failWith<std::optional<QString>>("read failed");
    return engine::makeReadyFuture(item);
  }
  engine::Future<void> write(const QString&, const QString& value) override {
    calls << QStringLiteral("write");
    if (failWrite) return failWith<void>("write failed");
    item = value;
    return engine::makeReadyFuture();
  }
  engine::Future<void> remove(const QString&) override {
    calls << QStringLiteral("remove");
    if (failRemove) return failWith<void>("remove failed");
    item.reset();
    return engine::makeReadyFuture();
  }
};

class FakeLocalAuth final : public LocalAuth {
 public:
  bool supported = true;
  bool canCheck = true;
  bool failQueries = false;
  std::vector<BiometricKind> kinds{BiometricKind::fingerprint};
  // The answer of the next prompts; nothing: the prompt fails.
  std::optional<bool> recognised = true;
  int kindQueries = 0;
  int prompts = 0;

  engine::Future<bool> isDeviceSupported() override {
    return failQueries ? failWith<bool>("no answer") : engine::makeReadyFuture(supported);
  }
  engine::Future<bool> canCheckBiometrics() override {
    return failQueries ? failWith<bool>("no answer") : engine::makeReadyFuture(canCheck);
  }
  engine::Future<std::vector<BiometricKind>> availableBiometrics() override {
    ++kindQueries;
    return failQueries ? failWith<std::vector<BiometricKind>>("no answer") : engine::makeReadyFuture(kinds);
  }
  engine::Future<bool> authenticate(const QString&, LocalAuthOptions) override {
    ++prompts;
    return recognised ? engine::makeReadyFuture(*recognised) : failWith<bool>("prompt failed");
  }
};

}  // namespace orlimar::testing
