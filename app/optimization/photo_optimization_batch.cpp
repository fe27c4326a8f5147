/*
 * Optimises the photos of a vault in two passes. The analysis pages through a catalog query,
 * screens each item, then reads and re-encodes the remaining ones and keeps a plan for each copy
 * that checks out. The apply pass runs only after a complete analysis; it encodes each planned
 * photo again, confirms that the source is still the same and replaces it in the vault. Both
 * passes are coroutines that hold the batch through a shared pointer, record outcomes in its
 * reports and test shouldStop_ between steps.
 */
#include "optimization/photo_optimization_batch.h"

#include "engine/async/combinators.h"
#include "import/dedupe_index.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace orlimar {

namespace {

// One photo could not be read as the catalog describes it.
class PhotoReadFailure : public std::runtime_error {
 public:
  // Carries the exact reason through the coroutines up to reasonOf; other exception types end up
  // as `failed`.
  explicit PhotoReadFailure(PhotoOptimizationReason reason) : std::runtime_error("photo read failed"), reason(reason) {}
  PhotoOptimizationReason reason;
};

// The reason an item is left alone before anything is read, or none.
std::optional<PhotoOptimizationReason> screened(const VaultItem& item, const QSet<QString>& kept, std::size_t plans) {
  using R = PhotoOptimizationReason;
  // The first matching test decides, so a hidden live photo is reported as protected.
  if (item.hidden.value_or(false) || item.isFolder) return R::protectedItem;
  if (item.livePartnerId) return R::livePhoto;
  if (kept.contains(item.id)) return R::alreadyOptimized;
  if (!PhotoOptimization::supportsName(item.name)) return R::unsupported;
  // Clamped while still unsigned: a huge size cast straight to qint64 could turn negative.
  // Anything above kMaxSize becomes kMaxSize + 1, which still fails the next test.
  const auto size = qint64(std::min<uint64_t>(item.size, uint64_t(PhotoOptimizationBatch::kMaxSize) + 1));
  if (size < PhotoOptimizationBatch::kMinSize || size > PhotoOptimizationBatch::kMaxSize) return R::limits;
  // Once the plans are full the walk goes on, and each further candidate is counted under `limits`
  // without being read.
  if (plans >= std::size_t(PhotoOptimizationBatch::kMaxPlans)) return R::limits;
  return std::nullopt;
}

// The optimiser's digests name the bytes that were read and the bytes that
// came back: its answer is not taken on trust.
QCoro::Task<bool> digestsMatch(QByteArray source, PhotoOptimizationResult result) {
  if (!result.sourceHash || !result.resultHash || !result.bytes) co_return false;
  const engine::Future<QString> sourceHashing = hashImportBytes(source);
  const QString sourceDigest = co_await sourceHashing;
  // A wrong source digest ends the check before the result is hashed.
  if (sourceDigest != *result.sourceHash) co_return false;
  const engine::Future<QString> resultHashing = hashImportBytes(*result.bytes);
  const QString resultDigest = co_await resultHashing;
  co_return resultDigest == *result.resultHash;
}

}  // namespace

struct PhotoOptimizationBatch::Passes {
  using Self = std::shared_ptr<PhotoOptimizationBatch>;

  // Gets the photo's bytes only if they still have the catalog's size. The vault is asked for the
  // object first, so a missing one is told apart from a failed read.
  static QCoro::Task<QByteArray> read(Self self, QString id, qint64 size) {
    const engine::Future<bool> asked = self->vault_->hasObject(id);
    const bool present = co_await asked;
    if (!present) throw PhotoReadFailure(PhotoOptimizationReason::unavailable);
    // Leaves by exception because there are no bytes to return; counted sees the stop and records
    // nothing.
    if (self->shouldStop_()) throw std::runtime_error("Cancelled");
    // Asks for more than size bytes on purpose. If the catalog says 200000 and the object now
    // holds 200500, a read of just 200000 would look unchanged; this one shows the difference.
    const engine::Future<QByteArray> reading = self->vault_->readRange(id, 0, uint64_t(kMaxSize) + 1);
    QByteArray bytes = co_await reading;
    if (bytes.size() != size) throw PhotoReadFailure(PhotoOptimizationReason::sourceChanged);
    co_return bytes;
  }

  // Rethrows the stored exception so that its type can be matched.
  static PhotoOptimizationReason reasonOf(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const PhotoReadFailure& failure) {
      return failure.reason;
    } catch (...) {}  // any other failure is the general reason below
    return PhotoOptimizationReason::failed;
  }

  struct Encoded {
    QByteArray bytes;
    PhotoOptimizationResult result;
  };

  // The photo read and re-encoded; none once a stop was asked.
  static QCoro::Task<std::optional<Encoded>> encode(Self self, QString id, qint64 size) {
    QCoro::Task<QByteArray> reading = read(self, id, size);
    QByteArray bytes = co_await std::move(reading);
    if (self->shouldStop_()) co_return std::nullopt;
    const engine::Future<PhotoOptimizationResult> optimising =
        PhotoOptimization::optimize(bytes, self->quality_, self->allowCameraExtras_);
    PhotoOptimizationResult result = co_await optimising;
    if (self->shouldStop_()) co_return std::nullopt;
    co_return Encoded{std::move(bytes), std::move(result)};
  }

  // One photo's step (false ends the pass); its error counts the error's
  // reason in report unless a stop was asked.
  static QCoro::Task<bool> counted(Self self, PhotoOptimizationReport& report, QCoro::Task<bool> step) {
    std::exception_ptr error;
    try {
      const bool going = co_await std::move(step);
      co_return going;
    } catch (...) {
      error = std::current_exception();
    }
    // After a stop an error may be just the "Cancelled" thrown by read, so it ends the pass
    // without touching the report.
    if (self->shouldStop_()) co_return false;
    report.keep(reasonOf(error));
    // True, so that one failing photo does not end the pass for the others.
    co_return true;
  }

  // One candidate of the analysis.
  static QCoro::Task<bool> examine(Self self, VaultItem item) {
    const qint64 size = qint64(item.size);
    QCoro::Task<std::optional<Encoded>> encoding = encode(self, item.id, size);
    const std::optional<Encoded> encoded = co_await std::move(encoding);
    if (!encoded) co_return false;
    const PhotoOptimizationResult& result = encoded->result;
    if (!result.optimized() || !result.bytes) {
      self->analysisReport_.keep(result.reason);
    } else if (QCoro::Task<bool> checking = digestsMatch(encoded->bytes, result); !(co_await std::move(checking))) {
      self->analysisReport_.keep(PhotoOptimizationReason::failed);
    } else {
      // Only the digest and sizes are kept, not the encoded bytes, so apply must encode again. A
      // photo of 3000000 bytes with a copy of 2400000 gives a saving of 600000.
      self->plans_.push_back({item.id, *result.sourceHash, size, size - qint64(result.bytes->size())});
    }
    co_return true;
  }

  static QCoro::Task<> walk(Self self, uint64_t queryId) {
    const QSet<QString> kept = self->keptIds_;
    for (int offset = 0; offset < self->total_; offset += kPageSize) {
      if (self->shouldStop_()) co_return;
      const engine::Future<std::vector<VaultItem>> reading =
          self->vault_->catalogQueryPage(queryId, uint64_t(offset), kPageSize);
      const std::vector<VaultItem> page = co_await reading;
      for (const VaultItem& item : page) {
        if (self->shouldStop_()) co_return;
        // The plan count is read afresh for each item, because examine may just have added one.
        if (const auto reason = screened(item, kept, self->plans_.size())) {
          self->analysisReport_.keep(*reason);
        } else {
          QCoro::Task<bool> examined = counted(self, self->analysisReport_, examine(self, item));
          if (!(co_await std::move(examined))) co_return;
        }
        self->analyzed_ += 1;
        self->onProgress_();
        // Gives the event loop a turn after each item, including those screened out without any
        // waiting.
        const engine::Future<void> turn = engine::nextTurn();
        co_await turn;
      }
      // Items that a page fails to deliver are counted as failed, so that analyzed_ still keeps up
      // with total_. With a total of 250 and pages of 100, offset 200 expects 50 items; if 48
      // arrive, two failures are added.
      const int expected = std::min(kPageSize, std::max(0, self->total_ - offset));
      for (int missing = int(page.size()); missing < expected; ++missing) {
        self->analysisReport_.keep(PhotoOptimizationReason::failed);
        self->analyzed_ += 1;
      }
    }
    // Reached only when the pages have been walked to the end. The early returns and exceptions
    // skip it, and apply relies on this flag.
    self->complete_ = !self->shouldStop_();
  }

  static QCoro::Task<> analyze(Self self) {
    const engine::Future<std::vector<PhotoRecoveryInfo>> listed = self->vault_->photoRecoveries();
    const std::vector<PhotoRecoveryInfo> recoveries = co_await listed;
    self->keptIds_.clear();
    // Photos that already have a recovery record are skipped by screened as already optimised.
    for (const PhotoRecoveryInfo& info : recoveries) self->keptIds_.insert(info.itemId);
    // Checked before the query is opened, so nothing has to be closed on this way out.
    if (self->shouldStop_()) co_return;
    const engine::Future<CatalogQueryOpen> opening =
        self->vault_->openCatalogQuery(CatalogQueryFilter{true, false, 0}, false, 0, false);
    const CatalogQueryOpen opened = co_await opening;
    std::exception_ptr error;
    try {
      // The offsets and counters are int, so a larger total is cut to the largest int instead of
      // wrapping.
      self->total_ = int(std::min<uint64_t>(opened.total, uint64_t(std::numeric_limits<int>::max())));
      self->onProgress_();
      QCoro::Task<> walking = walk(self, opened.queryId);
      co_await std::move(walking);
    } catch (...) {
      // Stored because the query must be closed after a failure as well, and C++ does not allow
      // co_await inside a handler. The error is thrown again once closing has been tried.
      error = std::current_exception();
    }
    try {
      const engine::Future<void> closing = self->vault_->closeCatalogQuery(opened.queryId);
      co_await closing;
    } catch (...) {
      // The core forgets a query it no longer knows; nothing to undo.
    }
    if (error) std::rethrow_exception(error);
  }

  // One plan of the apply pass.
  static QCoro::Task<bool> replace(Self self, PhotoOptimizationPlan plan) {
    QCoro::Task<std::optional<Encoded>> encoding = encode(self, plan.id, plan.size);
    const std::optional<Encoded> encoded = co_await std::move(encoding);
    if (!encoded) co_return false;
    const PhotoOptimizationResult& result = encoded->result;
    if (!result.optimized() || !result.bytes) {
      self->applyReport_.keep(result.reason);
      co_return true;
    }
    // Compares the digest of this reading with the one from the analysis. digestsMatch then
    // confirms that it belongs to the bytes just read, so together they show that the photo is the
    // one that was planned.
    if (result.sourceHash != plan.sourceHash) {
      self->applyReport_.keep(PhotoOptimizationReason::sourceChanged);
      co_return true;
    }
    QCoro::Task<bool> checking = digestsMatch(encoded->bytes, result);
    const bool matching = co_await std::move(checking);
    // The last stop test before the vault is changed. From here on the step runs to its end, so a
    // replacement made is also counted.
    if (self->shouldStop_()) co_return false;
    const qint64 original = encoded->bytes.size();
    const qint64 optimised = result.bytes->size();
    if (!matching || optimised <= 0 || optimised >= original) {
      self->applyReport_.keep(PhotoOptimizationReason::failed);
      co_return true;
    }
    const engine::Future<QString> replacing =
        self->vault_->optimizePhotoRecoverable(plan.id, plan.sourceHash, *result.bytes);
    const QString newId = co_await replacing;
    // The content under both ids changed: their remembered import hashes no
    // longer describe it.
    dropDedupeEntry(plan.id);
    if (newId != plan.id) dropDedupeEntry(newId);
    self->applyReport_.recordOptimized(original, optimised);
    // Keeps each id once, in the order of replacement.
    if (std::find(self->replacedIds_.begin(), self->replacedIds_.end(), newId) == self->replacedIds_.end())
      self->replacedIds_.push_back(newId);
    if (self->onReplaced_) {
      // The call itself is inside the try as well as the wait. An exception let out here would
      // make counted record a failure for a photo already recorded as optimised.
      try {
        const engine::Future<void> told = self->onReplaced_(newId, plan, result);
        co_await told;
      } catch (...) {
        // Told only; the replacement stays counted.
      }
    }
    co_return true;
  }

  static QCoro::Task<> apply(Self self) {
    if (!self->complete_) co_return;
    // A copy, so the loop's references stay valid across the awaits even if plans_ changes.
    const std::vector<PhotoOptimizationPlan> plans = self->plans_;
    for (const PhotoOptimizationPlan& plan : plans) {
      if (self->shouldStop_()) co_return;
      QCoro::Task<bool> replaced = counted(self, self->applyReport_, replace(self, plan));
      if (!(co_await std::move(replaced))) co_return;
      // Counts plans dealt with, not successes: five plans of which two had a changed source still
      // give 5.
      self->applied_ += 1;
      self->onProgress_();
      const engine::Future<void> turn = engine::nextTurn();
      co_await turn;
    }
  }
};

// shouldStop and onProgress are called without a test, so both must hold a function; onReplaced
// may be empty.
PhotoOptimizationBatch::PhotoOptimizationBatch(std::shared_ptr<AppVault> vault, PhotoQuality quality,
                                               bool allowCameraExtras, std::function<bool()> shouldStop,
                                               std::function<void()> onProgress, OnReplaced onReplaced)
    : vault_(std::move(vault)),
      quality_(quality),
      allowCameraExtras_(allowCameraExtras),
      shouldStop_(std::move(shouldStop)),
      onProgress_(std::move(onProgress)),
      onReplaced_(std::move(onReplaced)) {}

// shared_from_this needs a batch already owned by a shared_ptr and throws std::bad_weak_ptr
// otherwise. The pointer passed on keeps the batch alive until the pass ends, even if the caller
// lets go of it.
engine::Future<void> PhotoOptimizationBatch::analyze() { return engine::toFuture(Passes::analyze(shared_from_this())); }

engine::Future<void> PhotoOptimizationBatch::apply() { return engine::toFuture(Passes::apply(shared_from_this())); }

qint64 PhotoOptimizationBatch::potentialSaving() const {
  qint64 sum = 0;
  // A negative saving counts as zero, so it cannot lower the sum: 600000 and -50 give 600000.
  for (const PhotoOptimizationPlan& plan : plans_) sum += std::max<qint64>(plan.saving, 0);
  return sum;
}

}  // namespace orlimar
