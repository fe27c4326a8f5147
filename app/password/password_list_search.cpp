/*
 * Decides whether a delayed focus request still applies, and fills pinyin keys in two stages.
 * warm() collects the CJK titles and has the converters built on a pool thread; slice() then works
 * through them in timer steps on the object's own thread. converters_ready is shared by every
 * warm-up of the process, generation_ belongs to one object.
 */
#include "password/password_list_search.h"

#include "engine/async/run_on.h"
#include "gallery_commands/fuzzy_query.h"
#include "gallery_commands/pinyin_index.h"

#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>

#include <atomic>

namespace orlimar {
namespace {

constexpr qint64 kSliceMs = 4;
std::atomic<bool> converters_ready{false};

}  // namespace

bool PinyinWarmup::ready() { return converters_ready.load(); }

bool ResultFocusRequest::valid(const SearchSnapshot& now) const {
  return now.searching && !now.composing && !now.busy && now.searchGeneration == made_.searchGeneration &&
         now.filterGeneration == made_.filterGeneration && now.fieldText == made_.fieldText &&
         now.shown == made_.shown && now.focused == made_.focused;
}

void PinyinWarmup::warm(const QStringList& titles) {
  // Raised before any early return, so even an empty list turns slices queued for older titles
  // into no-ops.
  const quint64 generation = ++generation_;
  pending_.clear();
  for (const QString& title : titles)
    if (hasCjk(title)) pending_ << title;
  if (pending_.isEmpty()) return;
  if (converters_ready.load()) {
    QTimer::singleShot(0, this, [this, generation] { slice(generation); });
    return;
  }
  if (preparing_) return;  // the running preparation starts the slices of the newest titles
  preparing_ = true;
  auto prepared = engine::runOn(*QThreadPool::globalInstance(), [] {
    preparePinyin();
    converters_ready.store(true);
  });
  QPointer<PinyinWarmup> self(this);
  prepared.then(this, [self]() {
    if (!self) return;
    self->preparing_ = false;
    if (self->onReady_) self->onReady_();
    // Reads generation_ now rather than the value warm() captured, because a later warm() may have
    // replaced pending_ during the build.
    self->slice(self->generation_);
  });
}

void PinyinWarmup::slice(quint64 generation) {
  if (generation != generation_) return;
  QElapsedTimer clock;
  clock.start();
  while (!pending_.isEmpty() && clock.elapsed() < kSliceMs) (void)pinyinKeysOf(pending_.takeLast());
  if (!pending_.isEmpty()) QTimer::singleShot(0, this, [this, generation] { slice(generation); });
}

}  // namespace orlimar
