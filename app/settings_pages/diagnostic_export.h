#pragma once

// The diagnostic log as it leaves the application, and the cached size of
// the log that the settings rows show.
//
//   const DiagnosticExportResult result = co_await exportDiagnostics(row, lease->currentTest());
//
// The exported text hides where things lie on this machine and what a
// server said: the application folder becomes "<app>", the vault folder
// "<vault>" and the home folder "~"; URL query strings and authorisation
// values go; a long line or entry (a logged reply body) is cut short. The
// file handed to the share sheet is readable by this user only.

#include "engine/async/future.h"
#include "settings/diag.h"

#include <QString>
#include <QWidget>

#include <functional>

namespace orlimar {

// Folders that the exported text names by a placeholder; an empty one is
// left as it is.
struct DiagnosticMasks {
  QString appSupport;
  QString vaultFolder;
  QString home;
};

// text as it is exported (see above).
QString maskDiagnosticText(const QString& text, const DiagnosticMasks& masks);

// The folders of this run: the application-support folder, the vault folder
// in effect (none when there is none) and the user's home.
engine::Future<DiagnosticMasks> currentDiagnosticMasks();

// Diag::exportLog through the share sheet next to context, masked as above.
engine::Future<DiagnosticExportResult> exportDiagnostics(QWidget* context, std::function<bool()> stillCurrent);

// The log's size in bytes, measured once for the log folder in effect and
// reused until dropped; a failed measurement reads 0.
engine::Future<qint64> diagBytes();
void dropDiagBytes();

// Whether a settings row of this width puts its value under its label: below
// 320 wide, or when the text scale makes 14 px text larger than 18 px.
bool settingsStackValue(const QWidget* context, int width);

class SettingsListRow;
class VaultFeedbackCard;

// The Advanced page's row that shows the log's size and exports the log
// through the share sheet; a failed export shows an error card with a retry,
// an export without log text says so under the hint.
class DiagnosticExportTile final : public QWidget {
 public:
  explicit DiagnosticExportTile(QWidget* parent = nullptr);

  SettingsListRow* row() const { return row_; }
  // Runs an export (what a tap does); nothing while one runs or while the
  // row may not take input.
  void startExport();
  bool isBusy() const { return busy_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();

  SettingsListRow* row_ = nullptr;
  QWidget* cardBox_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  bool busy_ = false;
  bool failed_ = false;
  bool empty_ = false;
};

}  // namespace orlimar
