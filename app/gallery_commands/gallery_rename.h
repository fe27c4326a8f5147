#pragma once

// Inline rename of one item of the level: a text field over the item's grid tile or list row,
// prefilled with its name (the stem selected). Return and the loss of focus commit, Escape
// cancels; an empty or unchanged name closes the field without a write. A failed write keeps
// the field open with a failure card and Retry, shown as soon as the level takes input again.
//
//   commands.rename().renameItem(item);
//   co_await commands.rename().renameTo(item, name);   // the viewer's rename, no field
//
// One write runs at a time per level. UI thread only.

#include "engine/async/future.h"
#include "vault/paged_catalog.h"

#include <QCoro/QCoroTask>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace orlimar {

class GalleryCommands;
class VaultFeedbackCard;

class GalleryRename : public QObject {
 public:
  explicit GalleryRename(GalleryCommands& commands);
  ~GalleryRename() override;
  GalleryRename(const GalleryRename&) = delete;
  GalleryRename& operator=(const GalleryRename&) = delete;

  void renameItem(const VaultItem& item);
  void beginRename(const QString& id, const QString& currentName, bool isFolder = false);
  // Completes when the commit is handled (at once when there is nothing to write).
  engine::Future<void> commitRename(const QString& id, const QString& nameBefore);
  void cancelRename(bool discardPendingAction = true);
  void clearRenameFailure();
  void showPendingRenameFailure();
  // The viewer's rename: answers whether the new name was written.
  engine::Future<bool> renameTo(const VaultItem& item, const QString& name);
  // The id whose rename field is open, if any.
  std::optional<QString> renamingId() const;
  // The name of the renamed item when its rename began.
  const QString& nameBefore() const { return nameBefore_; }

  // A rename write runs.
  bool writing() const { return writingToken_ != 0; }
  // The field while a rename is open, and the failure card while it shows.
  QLineEdit* field() const { return field_.data(); }
  VaultFeedbackCard* failureCard() const;
  // The level rebuilt: the field follows its item, the card its state.
  void afterRebuild();
  void dispose();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Failure {
    QString id;
    QString nameBefore;
  };
  bool mounted() const;
  bool interactive() const;
  QCoro::Task<> runCommit(QString id, QString nameBefore, QString newName, quint64 token);
  QCoro::Task<bool> writeRename(QString id, QString nameBefore, QString newName);
  void closeField();
  void placeField();
  void updateFailureCard();

  GalleryCommands& commands_;
  bool disposed_ = false;
  std::optional<QString> renamingId_;
  QString nameBefore_;
  QPointer<QLineEdit> field_;
  quint64 renameToken_ = 0;
  quint64 writingToken_ = 0;  // the running write, 0 when none
  std::optional<engine::Future<void>> renameTask_;
  std::optional<Failure> failure_;
  bool failurePending_ = false;
  QPointer<VaultFeedbackCard> card_;
};

}  // namespace orlimar
