// The shell's hook table is declared with the feedback room, which reads it;
// it is defined here because its defaults are the dialog kit's presenter and
// the snack bar.
#include "shell/feedback/shell_hooks.h"

#include <QGuiApplication>

#include "shell/dialogs/dialogs.h"
#include "shell/feedback/snack_bar.h"

namespace orlimar {
namespace {

// Qt's application state; "not yet known" until the state first changes.
bool qtForeground() {
  if (!qGuiApp) return true;
  static bool reported = false;
  static const bool watching = [] {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, qGuiApp,
                     [](Qt::ApplicationState) { reported = true; });
    return true;
  }();
  (void)watching;
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  return state == Qt::ApplicationActive || (!reported && state == Qt::ApplicationInactive);
}

ShellHooks realHooks() {
  ShellHooks hooks;
  hooks.foregroundProbe = [] { return qtForeground(); };
  hooks.vaultDialogPresenter = [](QWidget* context, QWidget* content, const VaultDialogPresentation& presentation) {
    VaultDialogOptions options;
    options.barrierDismissible = presentation.barrierDismissible;
    options.fromBottom = presentation.fromBottom;
    options.onRoute = presentation.onRoute;
    return showVaultDialog(context, content, options);
  };
  hooks.neutralSnack = [](QWidget* context, const QString& message) { showVaultSnack(context, message); };
  return hooks;
}

}  // namespace

ShellHooks& shellHooks() {
  static ShellHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
