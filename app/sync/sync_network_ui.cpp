/*
 * Turns a caught sync exception into a message with a tone and shows it as a snack over the given
 * widget.
 */
#include "sync/sync_network_ui.h"

#include "shell/feedback/snack_bar.h"
#include "vault_ui/vault_local.h"

namespace orlimar {

SyncFailureFeedback syncFailureFeedback(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncNetworkPaused& paused) {
    return {vaultNetworkPauseLabel(paused.block()), VaultFeedbackTone::neutral};
  } catch (...) {}  // any other failure is an error below
  return {vaultSyncErrorMessage(error), VaultFeedbackTone::error};
}

void showSyncFailure(QWidget* context, std::exception_ptr error) {
  // A null error stops here, because std::rethrow_exception requires an exception_ptr that holds
  // something.
  if (!context || !error) return;
  const SyncFailureFeedback feedback = syncFailureFeedback(error);
  showVaultSnack(context, feedback.message, {.tone = feedback.tone});
}

}  // namespace orlimar
