#pragma once

// The fields of the entry page: one builder for every field but the title,
// with masking, the show/hide toggle, copying, the lock that asks for the
// user's identity, the generator's dice and the required-field error.
//
// A field shows its text in clear only while the page may reveal secrets and
// the row's own toggle allows it; in view mode a secret shows as one line of
// dots. UI thread only.

#include "engine/async/future.h"
#include "password/secret_model.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QHBoxLayout;
class QVBoxLayout;

namespace orlimar {

class FeedbackIconButton;
class CircularSpinner;
class SecretFieldView;

// What a field asks of the page it sits on.
class SecretFieldHost {
 public:
  virtual ~SecretFieldHost() = default;
  // An object that lives as long as the host answers; the field stops
  // asking once it is gone.
  virtual QObject* fieldContext() = 0;
  virtual bool isEditing() const = 0;
  // Secrets may show in clear.
  virtual bool mayReveal() const = 0;
  // Raised every time the secrets are hidden again.
  virtual int revealRevision() const = 0;
  // The password generator is open.
  virtual bool isGenerating() const = 0;
  // Required fields left empty show their error.
  virtual bool showMissing() const = 0;
  virtual bool canActOnSecret() const = 0;
  // The field now shown for text.
  virtual SecretFieldView* fieldView(const SecretText& text) const = 0;
  // Asks the user to prove who they are; true once they have.
  virtual engine::Future<bool> authorize() = 0;
  virtual void setFieldRevealed(const SecretText& text, bool concealed, std::function<void(bool)> onRevealChanged) = 0;
  virtual void copy(const SecretText& text, bool secret, std::optional<int> codeRevealRevision = std::nullopt) = 0;
  // The user changed text.
  virtual void edited(const SecretText& text, bool isRequired) = 0;
};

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
  SecretFieldView(SecretFieldHost* host, SecretText text, QString label, bool secret, SecretFieldOptions options,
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

  // The host while it answers, else nullptr.
  SecretFieldHost* host() const { return alive_ ? host_ : nullptr; }
  void buildEditor(QHBoxLayout* row, bool editing);
  void addEditButtons(QHBoxLayout* row);
  void addViewButtons(QHBoxLayout* row);

  SecretFieldHost* host_;
  QPointer<QObject> alive_;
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

// A framed card around a column of form rows; column receives the column.
QWidget* secretCardFrame(QWidget* parent, QVBoxLayout** column);

// The field's label, with " *" in red when required.
QString requiredLabelHtml(const QString& label);

}  // namespace orlimar
