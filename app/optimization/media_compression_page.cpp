/*
 * Runs the part of a compression page that does not depend on the media type: it holds the result,
 * decides what the action button does and exports the copy. A derived page calls beginRun, does
 * its work while checking runIsCurrent, and hands the outcome to finishRun, which stores it in
 * result_ and shown_ together. An export then works on that shared result, and its validity test
 * fails once the generation, the page or the shown result changes. Each state change ends in
 * refresh, where the derived page redraws itself.
 */
#include "optimization/media_compression_page.h"

#include <QAbstractButton>
#include <QPointer>

#include "engine/async/spawn.h"
#include "engine/ui/navigator.h"
#include "engine/ui/route.h"
#include "import/share_pipeline.h"
#include "l10n/texts.h"
#include "optimization/pdf_compression.h"
#include "optimization/video_compression.h"
#include "shell/feedback/snack_bar.h"
#include "shell/feedback/vault_source.h"

namespace orlimar {

template<class Result>
MediaCompressionPage<Result>::MediaCompressionPage(MediaCompressionPageOptions options,
                                                   std::function<bool(const Result&)> exportable, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), exportable_(std::move(exportable)) {}

template<class Result>
bool MediaCompressionPage<Result>::isCurrent() const {
  // An empty allowed callback counts as permission.
  return !disposed_ && (!options_.allowed || options_.allowed()) && vaultSourceIsCurrent(this);
}

template<class Result>
void MediaCompressionPage<Result>::connectAction(std::function<void()> leave) {
  connect(frame_.action, &QAbstractButton::clicked, this, [this, leave = std::move(leave)] {
    // An exportable result is exported, no result or a failed one starts a run, and any other
    // outcome leaves the page.
    if (result_ && exportable_(*result_)) {
      exportCopy();
    } else if (!result_ || result_->reason == decltype(result_->reason)::failed) {
      start();
    } else {
      leave();
    }
  });
}

template<class Result>
void MediaCompressionPage<Result>::chooseQuality(PhotoQuality quality) {
  if (!isCurrent() || running_ || exporting_) return;
  quality_ = quality;
  // The old result was made at another quality. Dropping it turns the action back into a start.
  result_.reset();
  shown_.reset();
  refresh();
}

template<class Result>
void MediaCompressionPage<Result>::popRoute() {
  engine::Route* route = engine::Route::of(this);
  if (route && route->isCurrent() && route->navigator() && route->navigator()->canPop()) route->navigator()->pop();
}

template<class Result>
std::function<bool()> MediaCompressionPage<Result>::runIsCurrent(int generation) const {
  const QPointer<const MediaCompressionPage> self(this);
  // self is tested first, so the returned function may outlive the page and then answers false.
  return [self, generation] { return self && self->generation_ == generation && self->isCurrent(); };
}

template<class Result>
void MediaCompressionPage<Result>::beginRun() {
  running_ = true;
  result_.reset();
  shown_.reset();
  refresh();
}

template<class Result>
void MediaCompressionPage<Result>::finishRun(Result result) {
  // Cleared even when the page is no longer current and the result is dropped, because
  // chooseQuality refuses while running_ is set.
  running_ = false;
  if (isCurrent()) {
    result_ = result;
    shown_ = std::make_shared<const Result>(std::move(result));
  }
  refresh();
}

template<class Result>
void MediaCompressionPage<Result>::exportCopy() {
  if (!isCurrent() || exporting_ || !shown_ || !exportable_(*shown_)) return;
  engine::spawn(this, runExport(shown_), options_.exportTask);
}

template<class Result>
QCoro::Task<> MediaCompressionPage<Result>::runExport(std::shared_ptr<const Result> shown) {
  const engine::Guard guard(this);
  const int generation = generation_;
  exporting_ = true;
  refresh();
  const QPointer<MediaCompressionPage> self(this);
  // Holding shown keeps its address from being reused, so the pointer comparison cannot mistake a
  // later result for this one.
  std::function<bool()> still = [self, generation, shown] {
    return self && self->generation_ == generation && self->isCurrent() && self->shown_ == shown;
  };
  bool failed = false;
  try {
    const engine::Future<void> shared = options_.share ? options_.share(this, *shown->bytes, options_.fileName, still)
                                                       : shareBytes(this, *shown->bytes, options_.fileName, still);
    co_await shared;
  } catch (...) {
    failed = true;
  }
  // The page may have been destroyed during the await, so no member is touched before this check.
  if (!guard) co_return;
  if (failed && isCurrent()) showVaultSnack(this, texts().feedbackShareFailed());
  // Reset even if the page is no longer current; otherwise exportCopy would refuse every later
  // export.
  exporting_ = false;
  refresh();
}

// The member bodies are visible only in this source file, so each Result type used by a page needs
// its own instantiation here, or linking fails.
template class MediaCompressionPage<PdfCompressionResult>;
template class MediaCompressionPage<VideoCompressionResult>;

}  // namespace orlimar
