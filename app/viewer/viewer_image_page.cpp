#include "viewer/viewer_image_page.h"

#include "engine/async/spawn.h"
#include "l10n/texts.h"
#include "security/app_lifecycle.h"
#include "session/session_flags.h"
#include "shell/feedback/vault_source.h"
#include "vault/sync_services.h"
#include "vault/ui/vault_local.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_sources.h"

#include <algorithm>
#include <cmath>

namespace orlimar {

int viewerPreviewDecodeWidth(double viewWidth, double devicePixelRatio) {
  const double device = viewWidth * devicePixelRatio;
  if (!std::isfinite(device)) return kViewerPreviewMaxWidth;
  return int(std::lround(std::clamp(device, double(kViewerPreviewMinWidth), double(kViewerPreviewMaxWidth))));
}

ViewerPreviewDecode viewerPreviewDecode(const QByteArray& preview, const std::optional<MediaDisplaySource>& lent,
                                        int targetWidth) {
  // The very same buffer, not merely equal bytes: the lender's decode of it
  // is what can be shown again.
  if (lent && lent->bytes.constData() == preview.constData() && lent->bytes.size() == preview.size() &&
      (!lent->decodeWidth || *lent->decodeWidth >= targetWidth))
    return {lent->decodeWidth, true};
  return {targetWidth, false};
}

ViewerFailureCard viewerOriginalFailureCard(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const SyncNetworkPaused& paused) {
    return {vaultNetworkPauseLabel(paused.block()), VaultFeedbackTone::neutral};
  } catch (const ICloudSyncException&) {
    return {vaultSyncErrorMessage(error), VaultFeedbackTone::error};
  } catch (...) {}
  return {texts().photoLoadFailed(), VaultFeedbackTone::error};
}

// ---- the photo page's retry of its original --------------------------------------------------------

bool ViewerImagePage::mayRetry() const {
  return current_ && fullActivated_ && sources_ && !sources_->isClosed() && appIsForeground() &&
         !appPrivacyLocked().value() && vaultSourceIsCurrent(this);
}

ViewerFailureCard ViewerImagePage::failureCard() const { return viewerOriginalFailureCard(originalError_); }

void ViewerImagePage::retry() {
  if (retrying_ || !mayRetry()) return;
  retrying_ = true;
  update();
  engine::spawn(this, runRetry(serial_), QStringLiteral("viewer.retry"));
}

QCoro::Task<> ViewerImagePage::runRetry(quint64 serial) {
  const engine::Guard guard(this);
  const auto stillWanted = [this, guard, serial] { return guard && serial == serial_ && mayRetry(); };
  // Asks before a metered network is used for the item.
  engine::Future<std::optional<bool>> confirming = vaultConfirmSyncNetwork(this, qint64(item_.size), true, stillWanted);
  std::optional<bool> allow;
  std::exception_ptr failure;
  try {
    allow = co_await confirming;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!guard || serial != serial_) co_return;
  engine::Future<QByteArray> request;
  if (!failure && !stillWanted())
    failure = std::make_exception_ptr(MediaActionRetired());
  else if (!failure && !allow)
    failure = std::make_exception_ptr(SyncNetworkPaused(vaultCurrentNetworkBlock()));
  if (failure)
    request = engine::makeFailedFuture<QByteArray>(failure);
  else
    request = sources_->original(id_, *allow);
  originalFailed_ = false;
  co_await decodeOriginal(serial, request);
  if (guard && serial == serial_) {
    retrying_ = false;
    update();
  }
}

}  // namespace orlimar
