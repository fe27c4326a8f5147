#pragma once

// What the user reads about sync: the one text of any failure of sync, a
// backend, a vault move or iCloud; the reason the network policy pauses a
// transfer; and the question before a transfer the user started runs on a
// metered network.

#include "engine/async/future.h"
#include "shell/dialogs/dialogs.h"
#include "vault/sync_services.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

class QWidget;

namespace orlimar {

// One of the fixed sync failure texts for any thrown value; never throws.
QString syncErrorMessage(std::exception_ptr error);

// The label of a network pause.
QString networkPauseLabel(SyncNetworkBlock block);

struct ConfirmSyncNetworkOptions {
  // The estimated download size; shown when above 0.
  qint64 bytes = 0;
  // The operation is abandoned once this turns false; when given, the
  // question follows the asking view's source.
  std::function<bool()> canContinue{};
  // A snack when the device is offline.
  bool notifyOffline = true;
  // Handed the dialog's route, so that the caller can own and close it.
  RouteCallback onRoute{};
  // Refresh the network snapshot before deciding.
  bool refresh = true;
};

// Before a transfer the user started: false when the policy allows it now
// (nothing is shown), true when the user allowed this one transfer on a
// metered network (pass it on as the allow-once argument), none when it must
// not run (the view went, canContinue turned false, offline, or not
// confirmed). The user's setting is never changed here.
engine::Future<std::optional<bool>> confirmSyncNetwork(QWidget* context, ConfirmSyncNetworkOptions options = {});

// Makes the functions above the ones vault access and its callers use.
void installSyncMessages();

}  // namespace orlimar
