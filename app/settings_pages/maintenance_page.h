#pragma once

// The page that runs one maintenance job (rebuilding thumbnails and previews,
// or the visual search index) with its progress and counts. It can be
// stopped safely at any time, stops by itself when the application leaves the
// foreground, is privacy-locked or the vault session ends, and keeps what it
// completed. openMaintenance asks first and pushes the page. UI thread only.

#include <QWidget>

#include <memory>

#include "engine/async/future.h"
#include "engine/async/subscription.h"
#include "settings_actions/maintenance.h"

class QLabel;

namespace orlimar {

class AppVault;
class KitText;
class VaultDialogButton;

class MaintenancePage : public QWidget {
  Q_OBJECT

 public:
  MaintenancePage(std::shared_ptr<AppVault> vault, MaintenanceKind kind, QWidget* parent = nullptr);
  ~MaintenancePage() override;

  bool running() const { return running_; }
  bool stopRequested() const { return stopped_; }
  bool failed() const { return failed_; }
  const MaintenanceCounts& counts() const { return counts_; }
  // The status line now.
  QString statusText() const;

  // The stop control (only while running, on top and in the foreground).
  void requestStop();
  // Leaves the page once the job has ended.
  void closePage();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> run();
  QCoro::Task<> runSearch();
  bool alive() const;
  bool isStopped() const { return !alive() || stopped_; }
  bool acceptsControlInput() const;
  void stop();
  void publish();
  void refresh();

  std::shared_ptr<AppVault> vault_;
  MaintenanceKind kind_;
  bool started_ = false;
  bool running_ = true;
  bool stopped_ = false;
  bool failed_ = false;
  std::optional<qint64> generation_;
  MaintenanceCounts counts_;
  std::shared_ptr<PreviewRebuild> job_;

  QWidget* icon_ = nullptr;
  KitText* status_ = nullptr;
  QWidget* progress_ = nullptr;
  KitText* position_ = nullptr;
  KitText* countsText_ = nullptr;
  VaultDialogButton* action_ = nullptr;
  engine::Subscription lifecycleSub_;
  engine::Subscription privacySub_;
};

// Asks whether to rebuild, then pushes the page over element's page and
// completes once it has been left.
engine::Future<void> openMaintenance(QWidget* element, std::shared_ptr<AppVault> vault, MaintenanceKind kind);

}  // namespace orlimar
