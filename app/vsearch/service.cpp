/*
 * Runs the visual index and text search of a vault and publishes their progress. Index work passes
 * through a queue: each operation waits for the one before it, and opTail_ holds the last link.
 * The public methods wrap coroutine bodies that work on the shared controller in current_. After
 * their long waits the bodies compare current_ with the controller they began with, so a session
 * that has ended cannot overwrite the state of a newer one; textGeneration_ does the same for text
 * requests. A body already in the queue calls other bodies directly, because queuing another
 * operation and waiting for it would wait for itself.
 */
#include "vsearch/service.h"

#include "gallery_commands/visual_search_port.h"
#include "settings/diag.h"
#include "settings/key_value_store.h"
#include "vault/bridge/native_handles.h"
#include "vault/catalog_pages.h"
#include "vsearch/detector.h"
#include "vsearch/embed_worker.h"
#include "vsearch/index_image_reader.h"
#include "vsearch/segmenter.h"
#include "vsearch/text_embedder.h"
#include "vsearch/text_model_download.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>

namespace orlimar {

namespace {

const char kVisionModelAsset[] = "models/siglip2_b16_vision_q4f16.onnx";

// The path is relative to the program's folder. Without an application object there is no such
// folder to ask for, so the current one is used.
QString shippedAsset(const QString& name) {
  const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return QDir(appDir).filePath(QStringLiteral("../share/orlimar/assets/") + name);
}

// Reads on the calling thread, so the future is settled on return. An open failure is carried in
// the future, not thrown.
engine::Future<QByteArray> readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return engine::makeFailedFuture<QByteArray>(
        std::make_exception_ptr(std::runtime_error("model file not readable: " + path.toStdString())));
  return engine::makeReadyFuture(file.readAll());
}

// Replaces the whole status. Leaving out done and total therefore resets the counters to 0.
void publish(VisualIndexPhase phase, int done = 0, int total = 0) {
  visualIndexStatus().setValue(VisualIndexStatus{phase, done, total});
}

void publishText(TextSearchPhase phase) {
  // Byte progress is cleared before the phase changes, so an observer of the phase does not find
  // old download numbers. The downloading phase keeps them, which lets the starting total be set
  // just before it is published.
  if (phase != TextSearchPhase::downloading) textModelDownload().setValue({});
  textSearchStatus().setValue(phase);
}

QSet<QString> toSet(const QStringList& ids) { return QSet<QString>(ids.begin(), ids.end()); }

// QSet::intersect changes the set it is called on, so a is taken by value and the caller's set
// stays as it was.
QSet<QString> intersect(QSet<QString> a, const QSet<QString>& b) { return a.intersect(b); }

void logFailure(const QString& what, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Diag::log(what, e, std::nullopt, QStringLiteral("WARN"));
  } catch (...) {
    Diag::log(what, QStringLiteral("unknown error"));
  }
}

}  // namespace

// The bodies are static functions because a coroutine copies its by-value parameters into its own
// frame. A coroutine lambda would leave its captures in the lambda object, which may be gone when
// the work resumes.
struct ServiceTasks {
  using Controller = std::shared_ptr<VisualSearchControllerImpl>;
  using Vault = std::shared_ptr<AppVault>;

  static VisualSearchService& s() { return VisualSearchService::instance(); }

  // One link of the queue. The slot is what the next operation waits for, and it resolves
  // successfully even if op failed; the failure goes to this operation's own caller through the
  // returned task. One failed run therefore does not block or fail those behind it.
  static QCoro::Task<> runOp(std::optional<engine::Future<void>> predecessor, std::function<engine::Future<void>()> op,
                             engine::Promise<void> slot, engine::Future<void> slotFuture) {
    if (predecessor) {
      try {
        co_await *predecessor;
      } catch (...) {}  // that operation answered its own caller
    }
    std::exception_ptr failure;
    try {
      const auto running = op();
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    VisualSearchService& service = s();
    // The queue is idle only if nothing was added meanwhile. With A and B queued, opTail_ is B's
    // slot when A ends, so opRunning_ stays true; when B ends the slots match and both fields are
    // cleared. This happens before the slot resolves, so a resumed waiter already sees the idle
    // state.
    if (service.opTail_ && *service.opTail_ == slotFuture) {
      service.opTail_.reset();
      service.opRunning_ = false;
    }
    slot.setValue();
    if (failure) std::rethrow_exception(failure);
  }

  // Walks the catalog twice, first media and then the rest, and leaves out names ending in
  // .pvsecret in any letter case. A stop returns the ids gathered so far, so a caller that passes
  // shouldStop must test it again before treating the list as complete.
  static QCoro::Task<QStringList> catalogIds(Vault vault, std::function<bool()> shouldStop) {
    // Shared with the page callback, which adds to it while this coroutine is suspended.
    auto ids = std::make_shared<QStringList>();
    for (const bool media : {true, false}) {
      if (shouldStop && shouldStop()) break;
      const auto walking = visitVaultCatalogPages(
          vault, media,
          [ids](const std::vector<VaultItem>& items, qint64, qint64) {
            for (const VaultItem& item : items)
              if (!item.name.toLower().endsWith(QStringLiteral(".pvsecret"))) ids->push_back(item.id);
            return engine::makeReadyFuture();
          },
          shouldStop, /*geoOnly=*/false, /*hiddenMode=*/1);
      co_await walking;
    }
    co_return *ids;
  }

  static QSet<QString> loadFailedIds() {
    const auto prefs = s().parts_.preferences();
    if (!prefs) return {};
    return toSet(prefs->getStringList(visualFailedIdsKey()).value_or(QStringList()));
  }

  static QCoro::Task<> saveFailedIds(QSet<QString> ids) {
    const auto prefs = s().parts_.preferences();
    if (!prefs) co_return;
    QStringList list(ids.begin(), ids.end());
    // A QSet has no fixed order; sorting makes equal sets store equal lists.
    list.sort();
    const auto writing = prefs->setStringList(visualFailedIdsKey(), list);
    co_await writing;
  }

  // halted_ is read for each image, not when the source is made, so a halt during a run takes
  // effect at the next read. The runs that use this source clear the flag just before they start.
  static VectorIndexer::ImageSource haltedGuardedSource(Vault vault) {
    return [vault](const QString& id) -> engine::Future<std::optional<QByteArray>> {
      if (s().halted_)
        return engine::makeFailedFuture<std::optional<QByteArray>>(
            std::make_exception_ptr(VisualSearchStateError(QStringLiteral("visual index halted (memory)"))));
      return s().parts_.indexImage(vault, id);
    };
  }

  // Brings the index in line with the catalog: prepare, reconcile, backfill, then save the failed
  // ids. givenIds saves a second catalog walk when the caller has already listed the items. It
  // must run inside a queued operation, as it does not queue itself.
  static QCoro::Task<Controller> enableAndIndexInner(Vault vault, std::optional<QStringList> givenIds) {
    VisualSearchService& service = s();
    const Controller controller = service.obtainController(vault);
    try {
      QStringList ids;
      if (givenIds) {
        ids = *givenIds;
      } else {
        const auto listing = service.catalogIndexableIds(vault);
        ids = co_await listing;
      }
      // With nothing to index, the status becomes ready without prepare() being called, and the
      // text step at the end is skipped.
      if (ids.isEmpty()) {
        publish(VisualIndexPhase::ready);
        co_return controller;
      }
      publish(VisualIndexPhase::preparing);
      try {
        const auto preparing = controller->prepare();
        co_await preparing;
      } catch (const std::exception& e) {
        // A separate type lets callers tell a failed preparation from a failed indexing run.
        // Exceptions not derived from std::exception pass through unchanged.
        throw VisualSearchPrepareException(e.what());
      }
      const auto reconciling = controller->reconcile(toSet(ids));
      co_await reconciling;
      service.halted_ = false;
      const auto indexing = controller->backfill(ids, haltedGuardedSource(vault), [](IndexProgress p) {
        publish(VisualIndexPhase::indexing, p.done, p.total);
      });
      co_await indexing;
      // A session that ended meanwhile (relock, memory breaker) leaves the list and the status alone.
      if (service.current_ != controller) co_return controller;
      // The intersection drops failed ids whose items are no longer listed: failed {a, b, c} with
      // ids {b, c, d} saves {b, c}.
      const auto saving = saveFailedIds(intersect(controller->failedIds(), toSet(ids)));
      co_await saving;
      publish(VisualIndexPhase::ready);
    } catch (...) {
      publish(VisualIndexPhase::idle);
      throw;
    }
    // Outside the try block, so trouble with text does not put the finished index back to idle. A
    // text model that fails to load is logged and gives false, which is ignored here.
    const auto text = service.ensureTextReady();
    co_await text;
    co_return controller;
  }

  // Decides from ids alone whether a run is needed, before the model is prepared. With no
  // persisted index, ids stays empty and the full run lists the catalog itself.
  static QCoro::Task<> reconcileBody(Vault vault) {
    VisualSearchService& service = s();
    const Controller controller = service.obtainController(vault);
    const auto reading = controller->persistedIds();
    const std::optional<QSet<QString>> persisted = co_await reading;
    const QSet<QString> failed = loadFailedIds();
    std::optional<QStringList> ids;
    if (persisted) {
      const auto listing = service.catalogIndexableIds(vault);
      ids = co_await listing;
      const QSet<QString> catalog = toSet(*ids);
      // With catalog {1, 2, 3, 4}, persisted {1, 2, 9} and failed {4}, missing is {3} and stale is
      // {9}, so a run follows. Subtracting the failed ids keeps an unreadable item from starting a
      // run at each check.
      const QSet<QString> missing = QSet<QString>(catalog).subtract(*persisted).subtract(failed);
      const QSet<QString> stale = QSet<QString>(*persisted).subtract(catalog);
      if (missing.isEmpty() && stale.isEmpty()) co_return;
    }
    // Seeded before the run, which obtains the controller again. If this one is still disabled it
    // is replaced there, and the seeded ids are carried over to the replacement.
    controller->seedFailedIds(failed);
    const auto running = enableAndIndexInner(vault, ids);
    co_await running;
  }

  // The quiet variant: it publishes no phase or progress and does not reconcile, so entries of
  // removed items are left alone. The stored failed ids are seeded before prepare and backfill.
  static QCoro::Task<> indexNewBody(Vault vault) {
    VisualSearchService& service = s();
    const Controller controller = service.obtainController(vault);
    controller->seedFailedIds(loadFailedIds());
    const auto preparing = controller->prepare();
    co_await preparing;
    const auto listing = service.catalogIndexableIds(vault);
    const QStringList ids = co_await listing;
    service.halted_ = false;
    const auto indexing = controller->backfill(ids, haltedGuardedSource(vault));
    co_await indexing;
    // If the session changed during the run, the stored failed list is left as it is.
    if (service.current_ != controller) co_return;
    const auto saving = saveFailedIds(intersect(controller->failedIds(), toSet(ids)));
    co_await saving;
  }

  // Runs over the whole catalog, including items already indexed. The caller's shouldStop and
  // halted_ both count as a stop, and halted_ is left set here, unlike in the other runs. A stop
  // is tested first, so a request cancelled while queued does no work.
  static QCoro::Task<IndexProgress> rebuildBody(Vault vault, std::function<void(IndexProgress)> onProgress,
                                                std::function<bool()> shouldStop) {
    VisualSearchService& service = s();
    const auto stopped = [shouldStop] { return (shouldStop && shouldStop()) || s().halted_; };
    if (stopped()) co_return IndexProgress{};
    const Controller controller = service.obtainController(vault);
    const auto isCurrent = [controller] { return s().current_ == controller; };
    const auto listing = service.catalogIndexableIds(vault, stopped);
    const QStringList ids = co_await listing;
    // The listing may have been cut short by the same stop, so its ids are used just for the
    // total, with nothing done.
    if (stopped()) co_return IndexProgress{0, int(ids.size()), 0};
    if (ids.isEmpty()) co_return IndexProgress{};
    try {
      publish(VisualIndexPhase::preparing);
      const auto preparing = controller->prepare();
      co_await preparing;
      if (stopped() || !isCurrent()) {
        // After a plain stop the status is still this run's to reset. If the controller was
        // replaced, the status belongs to the newer session and stays untouched.
        if (isCurrent()) publish(VisualIndexPhase::idle);
        co_return IndexProgress{0, int(ids.size()), 0};
      }
      const auto indexing = controller->backfill(
          ids, [vault](const QString& id) { return s().parts_.indexImage(vault, id); },
          [stopped, isCurrent, onProgress](IndexProgress p) {
            if (stopped() || !isCurrent()) return;
            // Failed items count as handled here: 7 done and 3 failed out of 10 show as 10 of 10.
            // The caller's callback gets the unchanged numbers.
            publish(VisualIndexPhase::indexing, p.done + p.failed, p.total);
            if (onProgress) onProgress(p);
          },
          /*refreshExisting=*/true, [stopped, isCurrent] { return stopped() || !isCurrent(); });
      const IndexProgress progress = co_await indexing;
      // A stopped run has tried only part of the ids, so its failures do not replace the stored
      // list.
      if (!stopped() && isCurrent()) {
        const auto saving = saveFailedIds(intersect(controller->failedIds(), toSet(ids)));
        co_await saving;
      }
      if (isCurrent()) publish(VisualIndexPhase::idle);
      co_return progress;
    } catch (...) {
      if (isCurrent()) publish(VisualIndexPhase::idle);
      throw;
    }
  }

  // Tears down in order: the index, the detector, the segmenter, text search, the session and last
  // the stored failed ids. A step that throws ends the sequence, leaving the later ones undone.
  static QCoro::Task<> disableBody(Vault vault) {
    VisualSearchService& service = s();
    // Without a session, a controller is built just to run disable() and is not stored in
    // current_. obtainController is bypassed because it would replace a disabled controller with a
    // new one.
    const Controller controller = service.current_ ? service.current_ : service.buildVisualSearch(vault);
    const auto disabling = controller->disable();
    co_await disabling;
    const auto detector = disposeSharedObjectDetector();
    co_await detector;
    const auto segmenter = disposeSharedSegmenter();
    co_await segmenter;
    const auto text = service.disableTextSearch();
    co_await text;
    service.disposeVisualSearch();
    const auto saving = saveFailedIds({});
    co_await saving;
  }

  // Completes normally whatever happens to work; a failure ends up in the log under what. Callers
  // of the methods wrapped in this cannot learn of the failure from the future.
  static QCoro::Task<> swallow(engine::Future<void> work, QString what) {
    try {
      co_await work;
    } catch (...) {
      logFailure(what, std::current_exception());
    }
  }

  static QCoro::Task<> resumeBody(Vault vault, bool enabled) {
    VisualSearchService& service = s();
    if (!enabled || service.opRunning_) co_return;
    const VisualIndexPhase phase = visualIndexStatus().value().phase;
    // No operation is running at this point, so a busy phase is left over from an interrupted run.
    // It is reset before the check is queued.
    if (phase == VisualIndexPhase::preparing || phase == VisualIndexPhase::indexing) publish(VisualIndexPhase::idle);
    // Waiting for a queued operation is possible here because this body runs outside the queue
    // itself.
    const auto reconciling = service.reconcileIfNeeded(vault);
    co_await reconciling;
  }

  // ---- text search

  static QCoro::Task<bool> ensureTextReady() {
    VisualSearchService& service = s();
    const Controller controller = service.current_;
    if (!controller) co_return false;
    // Remembered before the wait below. Disabling text or ending the session raises the counter,
    // which marks this attempt as outdated.
    const int generation = service.textGeneration_;
    if (controller->textModelLoaded()) co_return true;
    const TextSearchPhase phase = textSearchStatus().value();
    // Another request is at work on the model and owns the status, so this one steps back instead
    // of loading a second time.
    if (phase == TextSearchPhase::downloading || phase == TextSearchPhase::preparing) co_return false;
    const QString model = textModelFile();
    const QString tokenizer = tokenizerFile();
    if (service.textGeneration_ != generation || service.current_ != controller) co_return false;
    // Missing files simply give false: this path loads what is on disk and leaves downloading to
    // enableText.
    if (!QFile::exists(model) || !QFile::exists(tokenizer)) co_return false;
    try {
      const auto preparing = controller->prepareText([model] { return readWholeFile(model); },
                                                     [tokenizer] { return loadTokenizer(tokenizer); });
      co_await preparing;
    } catch (...) {
      logFailure(QStringLiteral("text model not loaded"), std::current_exception());
      co_return false;
    }
    // Text may have been turned off during the load. Publishing ready then would contradict the
    // status set by that call.
    if (service.textGeneration_ != generation || service.current_ != controller) co_return false;
    publishText(TextSearchPhase::ready);
    co_return true;
  }

  // Runs outside the index queue, so a long download does not hold up indexing. Only the two
  // preparation steps enter the queue, each as its own operation.
  static QCoro::Task<> enableText(Vault vault, QStringList hosts) {
    VisualSearchService& service = s();
    const Controller controller = service.obtainController(vault);
    // Raising the counter outdates earlier requests. If one started as 5 and this one gets 6, the
    // first finds current() false from now on and leaves the status alone.
    const int generation = ++service.textGeneration_;
    const auto current = [controller, generation] {
      return s().textGeneration_ == generation && s().current_ == controller;
    };
    const auto invalidated = [] { return VisualSearchStateError(QStringLiteral("Text search request invalidated")); };
    const QString model = textModelFile();
    const QString tokenizer = tokenizerFile();
    if (!current()) co_return;
    // Shared with the download's continue test, and set to false when this request ends, so a
    // download still going is told to stop even though the generation has not changed.
    auto active = std::make_shared<bool>(true);
    publishText(TextSearchPhase::preparing);
    try {
      if (!QFile::exists(model) || !QFile::exists(tokenizer)) {
        // Set before the phase is published, so the download starts at 0 of the combined size of
        // both files.
        textModelDownload().setValue({0, kTextModelSource.size + kTokenizerSource.size});
        publishText(TextSearchPhase::downloading);
      }
      const auto enabling = coordinateTextSearchEnable(
          [model, tokenizer, hosts, active, current] {
            return downloadTextSearchFiles(
                model, tokenizer, hosts, [active, current] { return *active && current(); },
                [](qint64 done, qint64 total) {
                  textModelDownload().setValue({done, total});
                  textSearchStatus().setValue(TextSearchPhase::downloading);
                });
          },
          [controller, model, tokenizer, current, invalidated] {
            if (!current()) return engine::makeFailedFuture<void>(std::make_exception_ptr(invalidated()));
            publishText(TextSearchPhase::preparing);
            return s().serializedIndexOp([controller, model, tokenizer, current, invalidated] {
              // Tested again when its turn comes: operations ahead in the queue may have taken
              // long enough for the request to become outdated.
              if (!current()) return engine::makeFailedFuture<void>(std::make_exception_ptr(invalidated()));
              return controller->prepareText([model] { return readWholeFile(model); },
                                             [tokenizer] { return loadTokenizer(tokenizer); });
            });
          },
          [controller, current, invalidated] {
            return s().serializedIndexOp([controller, current, invalidated] {
              if (!current()) return engine::makeFailedFuture<void>(std::make_exception_ptr(invalidated()));
              return controller->prepare();
            });
          });
      co_await enabling;
      if (current()) publishText(TextSearchPhase::ready);
    } catch (...) {
      *active = false;
      // An outdated request ends without an error, since its failure may be just the result of
      // being replaced, and the newer request decides the status.
      if (!current()) co_return;
      publishText(TextSearchPhase::error);
      throw;
    }
    *active = false;
  }
};

VisualSearchService& VisualSearchService::instance() {
  static VisualSearchService service;
  return service;
}

VisualSearchService::VisualSearchService() {
  // The worker gets a function that reads the model, not the bytes, so constructing the service
  // loads nothing from disk.
  parts_.worker = [] {
    return sharedEmbedWorker([] { return readWholeFile(shippedAsset(QLatin1String(kVisionModelAsset))); },
                             [] { return engine::makeReadyFuture(std::optional<QString>()); });
  };
  parts_.preferences = []() -> std::shared_ptr<KeyValueStore> { return PreferenceKeyValueStore::instance(); };
  parts_.indexImage = [](std::shared_ptr<AppVault> vault, QString id) { return readIndexImage(vault, id); };
}

// Each of the three functions holds the vault pointer, so the vault lives at least as long as the
// store that contains them.
std::shared_ptr<VisualSearchControllerImpl> VisualSearchService::buildVisualSearch(std::shared_ptr<AppVault> vault) {
  IndexStore store;
  store.put = [vault](const QString& name, const QByteArray& bytes) { return vault->putNamedBlob(name, bytes); };
  store.get = [vault](const QString& name) { return vault->getNamedBlob(name); };
  store.remove = [vault](const QString& name) { return vault->deleteNamedBlob(name); };
  return std::make_shared<VisualSearchControllerImpl>(parts_.worker, std::move(store));
}

// A controller in use is returned as it is, and vault is then ignored. A disabled one is replaced
// with its failed ids carried over; after an error the replacement starts without them. Callers
// must therefore keep the returned pointer and not assume it equals an earlier one.
std::shared_ptr<VisualSearchControllerImpl> VisualSearchService::obtainController(std::shared_ptr<AppVault> vault) {
  if (current_ && current_->state() != VisualSearchState::disabled && current_->state() != VisualSearchState::error)
    return current_;
  // A controller that was never prepared keeps its seeded failed ids for the run that obtains it next.
  if (current_ && current_->state() == VisualSearchState::disabled) {
    auto replacement = buildVisualSearch(std::move(vault));
    replacement->seedFailedIds(current_->failedIds());
    current_->releaseSession();
    current_ = replacement;
    return current_;
  }
  current_ = buildVisualSearch(std::move(vault));
  return current_;
}

// The new slot becomes the tail before the coroutine starts. An operation that finishes at once
// then finds its own slot there and clears it; set afterwards, the tail would stay behind and
// opRunning_ would remain true.
engine::Future<void> VisualSearchService::serializedIndexOp(std::function<engine::Future<void>()> op) {
  std::optional<engine::Future<void>> predecessor = opTail_;
  engine::Promise<void> slot;
  const engine::Future<void> slotFuture = slot.future();
  opTail_ = slotFuture;
  opRunning_ = true;
  return engine::toFuture(ServiceTasks::runOp(std::move(predecessor), std::move(op), slot, slotFuture));
}

namespace {

// Queues a task-returning body and hands back its value.
template<typename T>
engine::Future<T> queued(VisualSearchService& service, std::function<engine::Future<T>()> body) {
  // Filled when the operation's turn comes, and read after the slot has succeeded. It carries the
  // typed value past the queue, which itself handles void futures.
  auto result = std::make_shared<std::optional<engine::Future<T>>>();
  const engine::Future<void> slot = service.serializedIndexOp([body, result] {
    *result = body();
    // Reading the result throws if the body failed, which turns a typed failure into a failure of
    // the queued operation.
    return result->value().then(nullptr, [](const engine::Future<T>& done) { (void)done.result(); });
  });
  return slot.then(nullptr, [result](const engine::Future<void>& done) -> T {
    // Must come before the holder is read: if body() itself threw, the holder is still empty, and
    // this line passes on the real error first.
    done.result();
    return result->value().result();
  });
}

}  // namespace

engine::Future<std::shared_ptr<VisualSearchControllerImpl>> VisualSearchService::enableAndIndex(
    std::shared_ptr<AppVault> vault) {
  return queued<std::shared_ptr<VisualSearchControllerImpl>>(
      *this, [vault] { return engine::toFuture(ServiceTasks::enableAndIndexInner(vault, std::nullopt)); });
}

engine::Future<void> VisualSearchService::disableVisualSearch(std::shared_ptr<AppVault> vault) {
  return serializedIndexOp([vault] { return engine::toFuture(ServiceTasks::disableBody(vault)); });
}

engine::Future<void> VisualSearchService::reconcileIfNeeded(std::shared_ptr<AppVault> vault) {
  const engine::Future<void> op =
      serializedIndexOp([vault] { return engine::toFuture(ServiceTasks::reconcileBody(vault)); });
  return engine::toFuture(ServiceTasks::swallow(op, QStringLiteral("visual index reconcile failed")));
}

engine::Future<void> VisualSearchService::resumeVisualSearchIfNeeded(std::shared_ptr<AppVault> vault, bool enabled) {
  return engine::toFuture(ServiceTasks::swallow(engine::toFuture(ServiceTasks::resumeBody(std::move(vault), enabled)),
                                                QStringLiteral("visual index resume failed")));
}

engine::Future<void> VisualSearchService::indexNewQuietly(std::shared_ptr<AppVault> vault) {
  const engine::Future<void> op =
      serializedIndexOp([vault] { return engine::toFuture(ServiceTasks::indexNewBody(vault)); });
  return engine::toFuture(ServiceTasks::swallow(op, QStringLiteral("visual indexing of new items failed")));
}

// shouldStop is also consulted when the operation reaches the front of the queue, so it must stay
// callable until the returned future settles.
engine::Future<IndexProgress> VisualSearchService::rebuildVisualIndex(std::shared_ptr<AppVault> vault,
                                                                      std::function<void(IndexProgress)> onProgress,
                                                                      std::function<bool()> shouldStop) {
  return queued<IndexProgress>(*this, [vault, onProgress, shouldStop] {
    return engine::toFuture(ServiceTasks::rebuildBody(vault, onProgress, shouldStop));
  });
}

// Goes straight to the controller without waiting in the queue. With no session it does nothing
// and reports success, leaving stale ids to be found by a later reconcile.
engine::Future<void> VisualSearchService::pruneVisualIndex(QStringList ids) {
  if (!current_) return engine::makeReadyFuture();
  return current_->pruneIndex(std::move(ids));
}

// Reads the controller's state, not opRunning_, so an operation that is merely waiting its turn
// does not count.
bool VisualSearchService::visualIndexOperationInFlight() const {
  return current_ &&
         (current_->state() == VisualSearchState::preparing || current_->state() == VisualSearchState::indexing);
}

// Takes effect at once, without queuing. Raising the generation and clearing current_ make running
// bodies fail their own checks, so they finish without touching the idle and unavailable phases
// published here.
void VisualSearchService::disposeVisualSearch() {
  ++textGeneration_;
  if (current_) current_->releaseSession();
  current_.reset();
  disposeTokenizerCache();
  publish(VisualIndexPhase::idle);
  publishText(TextSearchPhase::unavailable);
}

engine::Future<QStringList> VisualSearchService::catalogIndexableIds(std::shared_ptr<AppVault> vault,
                                                                     std::function<bool()> shouldStop) {
  return engine::toFuture(ServiceTasks::catalogIds(std::move(vault), std::move(shouldStop)));
}

engine::Future<bool> VisualSearchService::ensureTextReady() {
  return engine::toFuture(ServiceTasks::ensureTextReady());
}

engine::Future<void> VisualSearchService::enableTextSearch(std::shared_ptr<AppVault> vault, QStringList mirrorHosts) {
  return engine::toFuture(ServiceTasks::enableText(std::move(vault), std::move(mirrorHosts)));
}

engine::Future<void> VisualSearchService::disableTextSearch() {
  // Raised first, so an enabling request or load still under way sees itself outdated and does not
  // publish ready over the phase set below.
  ++textGeneration_;
  if (current_) current_->disableText();
  publishText(TextSearchPhase::unavailable);
  return engine::makeReadyFuture();
}

}  // namespace orlimar
