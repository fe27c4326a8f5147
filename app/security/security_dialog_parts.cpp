/*
 * Builds widgets shared by the security dialogs and closes such a dialog from within. The builders
 * only set up widgets under the given parent and name them; closeDialogRoute starts at the
 * content, finds its route and navigator, and does nothing when a link in that chain is absent.
 */
#include "security/security_dialog_parts.h"

#include <QLabel>
#include <QLineEdit>

#include "engine/ui/navigator.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/kit/theme.h"

namespace orlimar {

QLabel* dialogTitleLabel(const QString& text, const QString& objectName, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  title->setObjectName(objectName);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  const TextStyle style = brandText(20);
  title->setFont(style.font);
  // Changes a copy of the label's palette in one role, so its other colours stay as they were.
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, style.color);
  title->setPalette(palette);
  return title;
}

VaultTextField* secretTextField(const QString& objectName, const QString& label, bool obscured, QWidget* parent) {
  auto* field = new VaultTextField(QString(), parent);
  field->setObjectName(objectName);
  field->setLabel(label);
  QLineEdit* edit = field->edit();
  edit->setObjectName(objectName + QStringLiteral("Edit"));
  if (obscured) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                              Qt::ImhNoAutoUppercase);
  } else {
    edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  }
  return field;
}

void closeDialogRoute(QWidget* content, const engine::RouteResult& result) {
  engine::Route* route = engine::Route::of(content);
  if (!route || !route->isActive()) return;
  engine::Navigator* navigator = route->navigator();
  if (!navigator) return;
  // pop() acts on the top route; with another route above, it would close that one and leave this
  // dialog open.
  if (route->isCurrent())
    navigator->pop(result);
  else
    navigator->removeRoute(route);
}

}  // namespace orlimar
