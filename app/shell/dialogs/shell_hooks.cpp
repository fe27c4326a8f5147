// The shell's hook table is declared with the feedback room, which reads it;
// it is defined here because its default presenter is the dialog kit's.
#include "shell/feedback/shell_hooks.h"

#include "shell/dialogs/dialogs.h"

namespace orlimar {
namespace {

ShellHooks realHooks() {
  ShellHooks hooks;
  hooks.vaultDialogPresenter = [](QWidget* context, QWidget* content, const VaultDialogPresentation& presentation) {
    VaultDialogOptions options;
    options.barrierDismissible = presentation.barrierDismissible;
    options.fromBottom = presentation.fromBottom;
    options.onRoute = presentation.onRoute;
    return showVaultDialog(context, content, options);
  };
  return hooks;
}

}  // namespace

ShellHooks& shellHooks() {
  static ShellHooks hooks = realHooks();
  return hooks;
}

}  // namespace orlimar
