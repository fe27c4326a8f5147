#pragma once

// One credential of a sync connection, kept in the keychain, with
// transactional changes: every change starts a new revision (work begun under
// an older one is dropped), reads and writes run one at a time in call
// order, and a failed write puts the previous value back. When even that
// fails the store needs recovery: it refuses to hand out the credential
// (requireUsable) until a later replacement puts the kept value back.
//
// UI thread only. The value lives in the keychain only; revision, identity
// and recovery state live in memory for the run of the application.

#include "engine/async/combinators.h"
#include "engine/async/future.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orlimar {

class CredentialChanged : public std::runtime_error {
 public:
  CredentialChanged() : std::runtime_error("Cloud account settings changed") {}
};

class CredentialRecoveryRequired : public std::runtime_error {
 public:
  CredentialRecoveryRequired() : std::runtime_error("Cloud account settings restoration required") {}
};

// The keychain cannot be reached: the settings are neither read nor written
// anywhere else (there is no plaintext fallback).
class CredentialStoreUnavailable : public std::runtime_error {
 public:
  CredentialStoreUnavailable() : std::runtime_error("Cloud account settings unavailable") {}
};

// One generation of a connection's credentials. Once cancelled it stays so.
class CredentialRevision {
 public:
  bool isCancelled() const { return cancelled_; }
  // Completes when the revision is cancelled (at once when it already is);
  // the same future for every request.
  engine::Future<void> cancelled();

 private:
  template<typename T>
  friend class CredentialStore;
  void cancel();

  bool cancelled_ = false;
  std::optional<engine::Promise<void>> waiter_;
};

// Compared by identity only; a new one marks a new account.
struct CredentialIdentityToken {};
using CredentialIdentity = std::shared_ptr<const CredentialIdentityToken>;

template<typename T>
class CredentialStore : public std::enable_shared_from_this<CredentialStore<T>> {
 public:
  using Read = std::function<engine::Future<T>()>;
  using Write = std::function<engine::Future<void>(const T&)>;
  using IsEmpty = std::function<bool(const T&)>;
  using MakeError = std::function<std::exception_ptr()>;

  struct Options {
    MakeError changedError;   // default: CredentialChanged
    MakeError recoveryError;  // default: CredentialRecoveryRequired
    Write restoreRaw;         // default: write
  };

  struct ReplaceOptions {
    std::shared_ptr<CredentialRevision> expected;  // none: a new revision at the call
    std::function<bool()> canContinue;             // answering false cancels the replacement
    bool preserveIdentity = false;
  };

  static std::shared_ptr<CredentialStore> create(IsEmpty isEmpty, Read read, Write write, Options options = {}) {
    return std::shared_ptr<CredentialStore>(
        new CredentialStore(std::move(isEmpty), std::move(read), std::move(write), std::move(options)));
  }

  const std::shared_ptr<CredentialRevision>& revision() const { return revision_; }
  bool needsRecovery() const { return needsRecovery_; }
  // The value that could not be put back (absent when not recovering).
  const std::optional<T>& recoveryValue() const { return recoveryValue_; }
  const CredentialIdentity& identity() const { return identity_; }

  // Cancels the current revision and starts a new one; immediate, not queued.
  std::shared_ptr<CredentialRevision> change() {
    revision_->cancel();
    revision_ = std::make_shared<CredentialRevision>();
    return revision_;
  }

  // Runs action after every earlier serial action has settled (succeeded or
  // failed); never within the current event. The result is the action's own.
  template<typename R>
  engine::Future<R> serial(std::function<engine::Future<R>()> action) {
    const engine::Future<void> previous = tail_;
    engine::Future<R> result = engine::toFuture(runAfter<R>(previous, std::move(action)));
    const std::uint64_t seq = ++tailSeq_;
    tail_ = engine::toFuture(settle(this->shared_from_this(), result, seq));
    return result;
  }

  // The stored value, or nothing when revision is no longer current (before
  // or after the read) or, without requireUsable, while recovery is needed.
  engine::Future<std::optional<T>> snapshot(std::shared_ptr<CredentialRevision> revision, bool requireUsable,
                                            CredentialIdentity expectedIdentity = {}) {
    auto self = this->shared_from_this();
    return serial<std::optional<T>>([self, revision, requireUsable, expectedIdentity] {
      return engine::toFuture(self->snapshotTask(revision, requireUsable, expectedIdentity));
    });
  }

  // Writes value. Without an expected revision a new one starts at the call,
  // so snapshots queued before it give nothing.
  engine::Future<void> replace(T value, ReplaceOptions options = {}) {
    if (!options.expected) options.expected = change();
    auto self = this->shared_from_this();
    return serial<void>(
        [self, value = std::move(value), options] { return engine::toFuture(self->replaceTask(value, options)); });
  }

 private:
  CredentialStore(IsEmpty isEmpty, Read read, Write write, Options options)
      : isEmpty_(std::move(isEmpty)), read_(std::move(read)), write_(std::move(write)), options_(std::move(options)) {
    if (!options_.restoreRaw) options_.restoreRaw = write_;
    if (!options_.changedError) options_.changedError = [] { return std::make_exception_ptr(CredentialChanged()); };
    if (!options_.recoveryError)
      options_.recoveryError = [] { return std::make_exception_ptr(CredentialRecoveryRequired()); };
  }

  template<typename R>
  static QCoro::Task<R> runAfter(engine::Future<void> previous, std::function<engine::Future<R>()> action) {
    if (previous.isValid()) {
      co_await previous;  // never fails: tails swallow errors
    } else {
      co_await engine::nextTurn();
    }
    engine::Future<R> run = action();
    co_return co_await run;
  }

  template<typename R>
  static QCoro::Task<void> settle(std::shared_ptr<CredentialStore> self, engine::Future<R> result, std::uint64_t seq) {
    try {
      co_await result;
    } catch (...) {}  // the caller of the queued call sees its failure
    if (self->tailSeq_ == seq) self->tail_ = {};
  }

  void check(const ReplaceOptions& options) const {
    if (options.expected != revision_ || (options.canContinue && !options.canContinue()))
      std::rethrow_exception(options_.changedError());
  }

  void clearRecovery() {
    needsRecovery_ = false;
    recoveryValue_.reset();
    recoveryIdentity_.reset();
  }

  QCoro::Task<std::optional<T>> snapshotTask(std::shared_ptr<CredentialRevision> revision, bool requireUsable,
                                             CredentialIdentity expectedIdentity) {
    if (revision != revision_) co_return std::nullopt;
    if (needsRecovery_) {
      if (requireUsable) std::rethrow_exception(options_.recoveryError());
      co_return std::nullopt;
    }
    if (expectedIdentity && expectedIdentity != identity_) std::rethrow_exception(options_.changedError());
    engine::Future<T> reading = read_();
    T value = co_await reading;
    if (revision != revision_) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  QCoro::Task<void> replaceTask(T value, ReplaceOptions options) {
    check(options);
    if (needsRecovery_ && !isEmpty_(value)) {
      const T kept = *recoveryValue_;
      const CredentialIdentity keptIdentity = recoveryIdentity_;
      co_await restore(kept, keptIdentity);
    }
    check(options);
    std::optional<T> previous;
    CredentialIdentity previousIdentity;
    if (needsRecovery_) {
      previous = recoveryValue_;
      previousIdentity = recoveryIdentity_;
    } else {
      engine::Future<T> reading = read_();
      T current = co_await reading;
      previous.emplace(std::move(current));
      previousIdentity = identity_;
    }
    check(options);

    std::exception_ptr failure;
    try {
      engine::Future<void> writing = write_(value);
      co_await writing;
      check(options);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await restore(*previous, previousIdentity);
      std::rethrow_exception(failure);
    }
    if (!options.preserveIdentity) identity_ = std::make_shared<const CredentialIdentityToken>();
    clearRecovery();
  }

  // Puts value back; on failure the store needs recovery and the recovery
  // error is raised.
  QCoro::Task<void> restore(T value, CredentialIdentity identity) {
    needsRecovery_ = true;
    recoveryValue_.emplace(value);
    recoveryIdentity_ = identity;
    bool restored = true;
    try {
      engine::Future<void> writing = options_.restoreRaw(value);
      co_await writing;
    } catch (...) {
      restored = false;
    }
    if (!restored) std::rethrow_exception(options_.recoveryError());
    identity_ = identity;
    clearRecovery();
  }

  IsEmpty isEmpty_;
  Read read_;
  Write write_;
  Options options_;
  std::shared_ptr<CredentialRevision> revision_ = std::make_shared<CredentialRevision>();
  CredentialIdentity identity_ = std::make_shared<const CredentialIdentityToken>();
  engine::Future<void> tail_;
  std::uint64_t tailSeq_ = 0;
  bool needsRecovery_ = false;
  std::optional<T> recoveryValue_;
  CredentialIdentity recoveryIdentity_;
};

// The store of an optional text in the keychain item named key: reading
// gives the item's text or nothing, writing nothing deletes the item. A
// keychain that cannot be reached fails with CredentialStoreUnavailable.
using CredentialConfigStore = CredentialStore<std::optional<QString>>;
std::shared_ptr<CredentialConfigStore> credentialConfig(const QString& key);

}  // namespace orlimar
