#pragma once

// How a sync failure reaches the user: a paused network is a pause, shown
// in the neutral tone with its reason; anything else is an error.

#include "shell/feedback/action_feedback.h"
#include "vault/sync_services.h"

#include <QString>

#include <exception>

class QWidget;

namespace orlimar {

struct SyncFailureFeedback {
  QString message;
  VaultFeedbackTone tone = VaultFeedbackTone::error;
};

// The text and tone of a failure of sync, a migration or iCloud.
SyncFailureFeedback syncFailureFeedback(std::exception_ptr error);

// Shows it as a snack below context.
void showSyncFailure(QWidget* context, std::exception_ptr error);

}  // namespace orlimar
