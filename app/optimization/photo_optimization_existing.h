#pragma once

// The page that compresses the photos already in the open vault: an
// analysis of the whole catalog shows how many photos qualify and how much
// space they would free; after a confirmation the vault replaces them with
// optimised copies and keeps each original as a backup, which is discarded
// right after only where the backup proof holds (the rest stay pending,
// with a button to verify again). A row leads to the original-photo
// backups. One run at a time; a relock, a vault switch, the privacy cover
// or the application going to the background stops it at its next step.
// UI thread only.

#include <QWidget>

#include <memory>

namespace orlimar {

class AppVault;

QWidget* makeExistingPhotoOptimizationPage(std::shared_ptr<AppVault> vault);
// Pushes the page for vault with the fade-through route.
void openExistingPhotoOptimization(QWidget* context, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
