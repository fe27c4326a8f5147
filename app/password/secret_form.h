#pragma once

// The fields of the entry page: one builder for every field but the title,
// with masking, the show/hide toggle, copying, the lock that asks for the
// user's identity, the generator's dice and the required-field error.
//
// A field shows its text in clear only while the page may reveal secrets and
// the row's own toggle allows it; in view mode a secret shows as one line of
// dots. UI thread only.

#include "password/secret_screen.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QHBoxLayout;

namespace orlimar {

class FeedbackIconButton;
class CircularSpinner;

// How a field looks for a page state.
struct SecretFieldLook {
  bool concealed = false;  // the row's toggle or the page hides it
  bool locked = false;     // a secret in edit mode that may not be shown yet
  bool dots = false;       // the text shows as one line of dots
  bool readOnly = false;
  bool selectable = false;  // its text can be selected
  bool monospace = false;
  int lines = 1;         // the lines the editor shows
  bool growing = false;  // in edit mode a multi-line field starts smaller
};
SecretFieldLook secretFieldLook(bool secret, bool editing, bool mayReveal, bool obscure, int maxLines, bool url);

struct SecretFieldOptions {
  QString fieldKey{};  // objectName of the editor
  bool isRequired = false;
  bool url = false;  // a web address: monospaced, no autocorrection
  int maxLines = 1;
  bool obscure = false;  // the row's own toggle conceals it
  std::function<void()> onGenerate{};
  std::function<void()> onOpen{};
  std::function<void(bool concealed)> onRevealChanged{};
  bool opening = false;
};

class SecretFieldView : public QWidget {
 public:
  SecretFieldView(SecretScreen* screen, SecretText text, QString label, bool secret, SecretFieldOptions options,
                  QWidget* parent = nullptr);

  const SecretText& text() const { return text_; }
  const SecretFieldLook& look() const { return look_; }
  // The line or text editor.
  QWidget* editor() const { return editor_; }
  QString shownText() const;
  QLabel* errorLabel() const { return error_; }
  // The trailing buttons by their objectName (lock, generate, reveal, open, copy).
  FeedbackIconButton* button(const QString& name) const;
  // The required error, from the page's state and the text.
  void refreshError();
  void focusEditor();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FeedbackIconButton* addButton(QHBoxLayout* row, const QString& name, const class VaultGlyph& glyph,
                                const QString& tooltip, const QColor& color);
  void textChanged(const QString& text);

  QPointer<SecretScreen> screen_;
  SecretText text_;
  QString label_;
  bool secret_;
  SecretFieldOptions options_;
  SecretFieldLook look_;
  int builtRevision_ = 0;
  QWidget* editor_ = nullptr;
  QLabel* error_ = nullptr;
  bool errorShown_ = false;
};

// The field's label, with " *" in red when required.
QString requiredLabelHtml(const QString& label);

}  // namespace orlimar
