#pragma once

// The settings screen: the entry to every settings page, in five groups of
// rows, each pushing its page. Opened through openVaultSettings, which keeps
// one settings screen per navigator, runs the caller's preparation steps
// first and refuses while the privacy lock covers the application or the
// caller's vault session has changed.
//
//   installSettingsScreen();   // start-up: the shell's settings opener
//
// Every row pushes the page of this room it names. UI thread only.

#include "engine/async/future.h"
#include "shell/dialogs/settings_feedback.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QScrollArea;

namespace orlimar {

class AppVault;
class SettingsController;
class SettingsListRow;

// What a page gets from the settings screen.
struct SettingsPageContext {
  std::shared_ptr<AppVault> vault;
  // Shows a write failure as an error snack on the settings screen while it
  // is the top route (empty for the advanced page and the about screen).
  SettingsFailureFallback onFailureAfterClose;
};

// The text of the general row's subtitle: "System default" without a chosen
// language, else the native name of the chosen one (the code itself when it
// is not one of the supported languages).
QString settingsLanguageLabel(const std::optional<QString>& code);

class SettingsScreen final : public QWidget {
 public:
  explicit SettingsScreen(std::shared_ptr<AppVault> vault, QWidget* parent = nullptr);
  ~SettingsScreen() override;

  const std::shared_ptr<AppVault>& vault() const { return vault_; }
  QScrollArea* list() const { return list_; }
  // The row of a page by objectName: "settings-dataStorage", "settings-general",
  // "settings-display", "settings-playback", "settings-share",
  // "settings-visualSearch", "settings-security", "settings-advanced",
  // "settings-about"; null when not shown.
  SettingsListRow* row(const QString& name) const;
  // Pushes the page of a row (what a tap does).
  void openPage(const QString& name);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  std::shared_ptr<AppVault> vault_;
  QScrollArea* list_ = nullptr;
  QPointer<SettingsController> controller_;
  QMetaObject::Connection changed_;
};

// The fallback of the pages pushed from list: an error snack on the settings
// screen while list is mounted and its route is the top route; else nothing.
SettingsFailureFallback settingsFailureAfterClose(QWidget* list);

// Opens the settings screen from context (see the top of this file).
// Completes when the screen has closed, or at once when it could not open; a
// failing preparation step releases the guard and fails the future.
engine::Future<void> openVaultSettings(QWidget* context, std::shared_ptr<AppVault> vault,
                                       std::vector<std::function<engine::Future<void>()>> preSteps);

// Start-up: fills this room's page factories and makes openVaultSettings the
// shell's settings opener.
void installSettingsScreen();

}  // namespace orlimar
