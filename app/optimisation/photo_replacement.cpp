/*
 * Works through a list of pending photo ids and discards the recovery data kept for them, adding
 * up how many were done and how many bytes that freed. A run first lists the vault's recoveries,
 * then takes the ids in order, and an id leaves the pending list after its discard has succeeded.
 * Failures are collected per id and do not stop the run. The free functions announce a changed
 * library and do the size arithmetic without overflow.
 */
#include "optimisation/photo_replacement.h"

#include "security/vault_privacy_changes.h"
#include "session/session_flags.h"
#include "sync/sync_backup.h"
#include "sync/sync_controller.h"
#include "sync/sync_launch.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <QHash>

#include <algorithm>
#include <limits>

namespace orlimar {

struct PhotoReplacementCleanup::Run {
  // Takes the shared pointer by value, so the coroutine's frame keeps the object alive across its
  // suspensions.
  static QCoro::Task<> task(std::shared_ptr<PhotoReplacementCleanup> self) {
    self->running_ = true;
    self->failures_.clear();
    std::vector<PhotoRecoveryInfo> recoveries;
    try {
      const engine::Future<std::vector<PhotoRecoveryInfo>> listed = self->vault_->photoRecoveries();
      recoveries = co_await listed;
    } catch (...) {
      self->running_ = false;
      throw;
    }
    QHash<QString, PhotoRecoveryInfo> byItem;
    for (PhotoRecoveryInfo& info : recoveries) byItem.insert(info.itemId, std::move(info));

    // Iterates over a copy, because a successful discard erases from pending_ inside the loop.
    const std::vector<QString> ids = self->pending_;
    for (const QString& id : ids) {
      // Asked again before each item, since the state may have changed during the last await. Ids
      // not reached stay pending.
      if (!self->isActive_()) {
        self->running_ = false;
        co_return;
      }
      const auto found = byItem.constFind(id);
      // An id without a recovery, or with one not marked discardSafe, is recorded as a failure and
      // stays pending, so a later run tries it again.
      if (found == byItem.cend() || !found->discardSafe) {
        self->failures_.emplace_back(id, std::make_exception_ptr(SyncBackupUnsafe()));
      } else {
        const PhotoRecoveryInfo info = *found;
        std::exception_ptr failure;
        try {
          const engine::Future<void> discarded = self->onDiscard_(info);
          co_await discarded;
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          self->failures_.emplace_back(id, failure);
        } else {
          // Leaving the list and being counted go together, so a later run cannot count the item
          // twice. The totals are not reset between runs.
          std::erase(self->pending_, id);
          self->completed += 1;
          self->freedBytes = addFreedBytes(self->freedBytes, photoFreedBytes(info));
        }
      }
      if (self->onChanged_) self->onChanged_();
    }
    self->running_ = false;
  }
};

PhotoReplacementCleanup::PhotoReplacementCleanup(std::function<bool()> isActive, std::function<void()> onChanged,
                                                 Discard onDiscard, std::vector<QString> pending,
                                                 std::shared_ptr<AppVault> vault)
    : isActive_(std::move(isActive)),
      onChanged_(std::move(onChanged)),
      onDiscard_(std::move(onDiscard)),
      pending_(std::move(pending)),
      vault_(std::move(vault)) {}

engine::Future<void> PhotoReplacementCleanup::run() {
  // An empty isActive_ counts as inactive. The object must be owned by a shared_ptr, or
  // shared_from_this throws.
  if (running_ || !isActive_ || !isActive_()) return engine::makeReadyFuture();
  return engine::toFuture(Run::task(shared_from_this()));
}

void photoLibraryChanged(const std::shared_ptr<AppVault>& vault) {
  if (!vault || syncVault() != vault || !appUnlocked().value()) return;
  VaultPrivacyChanges::changed(vault);
  // Raising the number gives the revision a new value, even when nothing else about it differs.
  if (const std::shared_ptr<SyncController> controller = runningSyncController()) {
    controller->changeRevision().setValue(controller->changeRevision().value() + 1);
  }
}

qint64 photoFreedBytes(const PhotoRecoveryInfo& info) {
  // Sizes are unsigned, so this check keeps the subtraction from wrapping. 4200000 shrunk to
  // 2600000 frees 1600000.
  if (info.optimizedSize >= info.originalSize) return 0;
  const std::uint64_t freed = info.originalSize - info.optimizedSize;
  return freed > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(freed);
}

qint64 addFreedBytes(qint64 a, qint64 b) {
  a = std::max<qint64>(a, 0);
  b = std::max<qint64>(b, 0);
  // Compares against the room left instead of adding first, which could overflow. Negative inputs
  // have already become 0.
  return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

}  // namespace orlimar
