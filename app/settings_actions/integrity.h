#pragma once

// The library integrity check: the native core verifies that every encrypted
// file of the vault is there and authenticates, and streams its progress. The
// app shows a progress dialog, reports the outcome, offers a retry when the
// check could not run, and publishes the per-item results for the gallery's
// badges (integrityIssues). Locking the vault discards them (integrityReset).
//
//   runIntegrity(row, vault);   // the Advanced page's row
//
// UI thread only.

#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "engine/async/future.h"
#include "engine/async/value_notifier.h"
#include "vault/bridge/bridge_records.h"

namespace orlimar {

class AppVault;

// The last results: item id -> true (missing) or false (damaged). Items
// without problems are absent.
engine::ValueNotifier<QHash<QString, bool>>& integrityIssues();
// True when the last results name the item damaged (not merely missing).
bool integrityFoundDamaged(const QString& id);
// Raised by integrityReset: a check started before cannot publish after it.
qint64 integrityGeneration();
// Forgets the results (the relock teardown calls it before the vault closes).
void integrityReset();

// Runs the core's check; onProgress receives (checked, total). Answers every
// issue found, in stream order, and publishes them to integrityIssues, with
// the motion part of a live photo reported under its photo. Fails when the
// stream ends without its final event, when integrityReset ran meanwhile, or
// with the core's failure.
engine::Future<std::vector<IntegrityIssueInfo>> runIntegrityCheck(std::shared_ptr<AppVault> vault,
                                                                  std::function<void(qint64, qint64)> onProgress);

// The settings action around it: a progress dialog, then the result (with a
// retry when the check failed). Nothing while a check of that vault runs.
engine::Future<void> runIntegrity(QWidget* element, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
