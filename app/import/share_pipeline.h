#pragma once

// Sharing: vault items, bytes and texts handed to the share sheet.
//
// Vault items are decrypted into a fresh folder "or_share_…" in the private
// temporary folder (mode 0700) and offered from there. A folder goes at once
// when the sheet is dismissed or the share fails; once the sheet handed the
// files on it stays for the receiver and sweepShareTemp() removes it later,
// at start-up and before every new share, when it is older than 600 s, or
// when the window quits or the vault locks, whichever comes first
// (removePrivateCopies, import/private_temporaries.h).
//
//   const std::vector<ShareItem> one{{item.id, item.name}};
//   co_await dispatchShare(this, vault, one);                               // default mode
//   co_await dispatchShare(this, vault, items, canShare, /*redacted=*/true);
//   co_await shareBytes(this, csv, QStringLiteral("passwords.csv"), allowed);
//
// Every operation takes an "allowed" test and ends quietly, removing what it
// wrote, as soon as the test fails after a wait. UI thread only.

#include "engine/async/future.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

class AppVault;
struct ExportSpec;

// One vault item of a share: its id and its name as the library shows it.
struct ShareItem {
  QString id;
  QString name;
  friend bool operator==(const ShareItem&, const ShareItem&) = default;
};

enum class ShareOutcome { presented, cancelled, failed };

using ShareAllowed = std::function<bool()>;

// The one entry for sharing vault items. canShare, when given, must hold for
// the share to go on (without it the application must be in the
// foreground); redacted unset follows the setting shareRedactedByDefault.
// Failures are reported through the context's share-failure reporter.
engine::Future<void> dispatchShare(QWidget* context, std::shared_ptr<AppVault> vault, std::vector<ShareItem> items,
                                   ShareAllowed canShare = {}, std::optional<bool> redacted = std::nullopt);

// The items decrypted unchanged, under unique names, into one share folder.
engine::Future<ShareOutcome> shareVaultFiles(QWidget* context, std::shared_ptr<AppVault> vault,
                                             std::vector<ShareItem> items, ShareAllowed allowed);

// One file named after fileName (its last path component) holding bytes.
// Errors reach the caller after the share folder is gone.
engine::Future<void> shareBytes(QWidget* context, QByteArray bytes, QString fileName, ShareAllowed allowed);

// A text; a blank one does nothing. A text document's own name and bytes,
// when given, let the sheet save it as a file too; shownName, when given,
// is what the sheet calls the text (else fileName, else its first words).
engine::Future<void> shareText(QWidget* context, QString text, ShareAllowed allowed, QString fileName = {},
                               QByteArray bytes = {}, QString shownName = {});

// Removes, in the private temporary folder, every "or_pick_…" entry, the
// "or_share_…" and "or_open_…" folders last changed more than 600 s ago, and
// the drag-out and paste folders that no running process holds
// (OwnedTempFolder). Links are removed as links. Never fails.
engine::Future<void> sweepShareTemp();

// ---- Pieces the redacted share uses too -------------------------------------------------------

namespace shares {

inline constexpr std::chrono::seconds kMaxAge{600};

// The last component of name (after any slash or backslash), trimmed, or
// "file" when nothing is left.
QString safeName(const QString& name);
// name when its lower-case form is not in used, else "stem (n).ext" with the
// lowest free n; the result's lower-case form is added to used. A leading
// dot does not start an extension.
QString uniqueName(const QString& name, QSet<QString>& used);
// The sweep of the folder root at the time now (what sweepShareTemp does on
// the private temporary folder).
void sweepFolder(const QString& root, const QDateTime& now);
// Sweeps, then makes a new share folder (mode 0700); throws when it cannot.
engine::Future<QString> tempDir();
// What a share does in its folder, told whether the share is still allowed.
// presented keeps the folder for the application the files went to.
using ShareFolderWork = std::function<QCoro::Task<ShareOutcome>(QString folder, std::function<bool()> stillAllowed)>;
// Asks about hidden items, makes a share folder and runs work in it while the
// share is allowed; removes the folder unless work presented it, also when
// work throws (the error then reaches the caller). Cancelled when the person
// declines or the share stops being allowed first.
engine::Future<ShareOutcome> inShareFolder(QWidget* context, ShareAllowed allowed, ShareFolderWork work);
// Decrypts specs; throws std::runtime_error("Share export incomplete") unless
// the export finished without failures and the files hold exactly the bytes
// it reported.
engine::Future<void> exportForShare(std::shared_ptr<AppVault> vault, std::vector<ExportSpec> specs);
// Removes folder and everything in it; ignores every error.
engine::Future<void> discardUnshared(QString folder);
// Writes bytes to path (flushed, readable by this user only); throws on failure.
void writeShareFile(const QString& path, const QByteArray& bytes);
// The paths of files that exist, in order.
QStringList existingFiles(const QStringList& paths);

}  // namespace shares

}  // namespace orlimar
