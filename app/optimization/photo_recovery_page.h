#pragma once

// "Original photo backups": the originals the vault keeps for photos that
// were optimised in place. Each can be restored (the original goes back in
// place of the optimised photo) or deleted for good once the backup proof
// of photo_backup_verification.h holds. Opened for the open vault from the
// existing-photo page and the photo optimisation settings. UI thread only.

#include <QWidget>

#include <memory>

namespace orlimar {

class AppVault;

QWidget* makePhotoRecoveryPage(std::shared_ptr<AppVault> vault);
// Pushes the page above context with the fade-through route.
void openPhotoRecoveryPage(QWidget* context, std::shared_ptr<AppVault> vault);

}  // namespace orlimar
