/*
 * Implements the one-time cancellation of a revision and builds the keychain-backed store of an
 * optional text. A keychain that cannot be reached surfaces as CredentialStoreUnavailable, while
 * its other errors pass through as they are.
 */
#include "sync_transport/credential_store.h"

#include "engine/platform/keychain.h"

namespace orlimar {

engine::Future<void> CredentialRevision::cancelled() {
  if (cancelled_) return engine::makeReadyFuture();
  if (!waiter_) waiter_.emplace();
  return waiter_->future();
}

void CredentialRevision::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // cancelled_ is already set at this point, so a later request gets a ready future and not a new
  // waiter_ that nothing would complete.
  if (waiter_) waiter_->setValue();
  waiter_.reset();
}

namespace {

// The keychain's answer, with an unreachable keychain reported as such.
template<typename T>
QCoro::Task<T> guarded(engine::Future<T> call) {
  try {
    co_return co_await call;
  } catch (const engine::KeychainUnavailable&) {}
  throw CredentialStoreUnavailable();
}

QCoro::Task<void> guardedVoid(engine::Future<void> call) {
  bool unavailable = false;
  try {
    co_await call;
  } catch (const engine::KeychainUnavailable&) {
    unavailable = true;
  }
  if (unavailable) throw CredentialStoreUnavailable();
}

}  // namespace

std::shared_ptr<CredentialConfigStore> credentialConfig(const QString& key) {
  auto read = [key] { return engine::toFuture(guarded(engine::Keychain::instance()->read(key))); };
  auto write = [key](const std::optional<QString>& text) {
    const auto keychain = engine::Keychain::instance();
    return engine::toFuture(guardedVoid(text ? keychain->write(key, *text) : keychain->remove(key)));
  };
  // Empty means absent here: an empty string still counts as a value and is written.
  return CredentialConfigStore::create([](const std::optional<QString>& text) { return !text.has_value(); },
                                       std::move(read), std::move(write));
}

}  // namespace orlimar
