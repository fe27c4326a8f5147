#pragma once

// Small parts shared by the security dialogs and forms (password change and
// verification, the recovery reset, the vault rebuild).
//
//   column->addWidget(dialogTitleLabel(t.changePassword(), QStringLiteral("dialogTitle"), body));
//   auto* field = secretTextField(QStringLiteral("newPassword"), t.newPassword(), true, body);
//   closeDialogRoute(this, true);
//
// UI thread only.

#include <QString>

#include "engine/ui/route.h"

class QLabel;
class QWidget;

namespace orlimar {

class VaultTextField;

// A dialog's title: centred, wrapping, in the brand style at 20.
QLabel* dialogTitleLabel(const QString& text, const QString& objectName, QWidget* parent);

// A text field for secrets named objectName (its line edit: objectName +
// "Edit"): kept out of prediction and capitalisation, and echoed as dots
// and hidden from input methods when obscured.
VaultTextField* secretTextField(const QString& objectName, const QString& label, bool obscured, QWidget* parent);

// Closes the route of a dialog's content: popped with result when it is the
// top route, removed (no result) when another route lies above it; nothing
// when the content has no active route.
void closeDialogRoute(QWidget* content, const engine::RouteResult& result = {});

}  // namespace orlimar
