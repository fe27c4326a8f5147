#pragma once

// The bulk flows of the password list: export of every listed entry as a
// plaintext CSV file, and import of a CSV file the user picks after the
// information step. Both run as the list's one action.
//
//   QCoro::Task<> PasswordListScreen::doExport() { co_await PasswordListFlows::exportCsv(this); }
//
// The export's confirmation counts the entries it writes; while hidden
// entries are not shown it also says how many it leaves out and how to
// include them. The import's report names the rows it skipped as duplicates
// and the columns of the file it did not read.
//
// An export decrypts entries only while it is authorised: the same vault,
// hidden visibility and action, hidden-item access that can still display,
// no revocation of sensitive leases since it started, and the Passwords
// section shown. Losing any of these (or a visibility change of this vault)
// retires it at once: its open confirmation closes, the records read so far
// are dropped and the list's busy state ends, without a message.
// UI thread only.

#include "engine/async/future.h"
#include "engine/ui/route.h"
#include "shell/kit/kit_glyphs.h"

#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class PasswordListScreen;

// One question of a flow.
struct PasswordFlowQuestion {
  QString title;
  QString message;
  QString confirmLabel;
  VaultGlyph icon;
  bool danger = false;
  std::optional<QString> summary{};               // a note between the title and the message
  std::optional<QString> detail{};                // a note below the message
  std::function<void(engine::Route*)> onRoute{};  // the dialog's route, once it opens
};

// What the flows ask the user. A widget that holds the screen (or the screen
// itself) may provide its own (engine::Scope<PasswordFlowDialogs>), as tests do
// to answer in place of the user; an entry it leaves empty is the real dialog.
struct PasswordFlowDialogs {
  // true when confirmed; false or none otherwise. The dialog follows the
  // screen's source and closes with no answer when it lapses.
  std::function<engine::Future<std::optional<bool>>(QWidget* context, const PasswordFlowQuestion& question)> confirm;
  // The information step before the file is picked: true to choose a file,
  // false to cancel, none when dismissed.
  std::function<engine::Future<std::optional<bool>>(QWidget* context)> importInfo;
};
// The dialogs for context: the ones provided above it, the real ones in their gaps.
PasswordFlowDialogs passwordFlowDialogs(const QWidget* context);

class AppLocalizations;

// The lines an import report adds below its counts: the titles skipped as
// duplicates (the first ten, then "…") and the columns not read; none when
// both lists are empty.
QStringList importReportDetails(const AppLocalizations& texts, const QStringList& duplicateTitles,
                                const QStringList& unreadColumns);

class PasswordListFlows {
 public:
  PasswordListFlows() = delete;

  static QCoro::Task<> exportCsv(QPointer<PasswordListScreen> screen);
  static QCoro::Task<> importCsv(QPointer<PasswordListScreen> screen);

 private:
  struct ExportRun;
  static QCoro::Task<> exportSteps(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                   std::function<bool()> current, std::function<bool()> authorized,
                                   std::function<void()> retire);
  static QCoro::Task<bool> confirmExport(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                         std::function<bool()> current, std::function<bool()> authorized,
                                         std::function<void()> retire);
  static QCoro::Task<bool> collectRecords(QPointer<PasswordListScreen> screen, std::shared_ptr<ExportRun> run,
                                          std::function<bool()> current);
};

}  // namespace orlimar
