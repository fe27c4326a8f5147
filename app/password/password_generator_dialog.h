#pragma once

// The dialog in which the user tunes and takes a generated password: length
// 6 to 40, upper case, digits, symbols and "avoid ambiguous", a fresh
// password after every change, "Use" and "Cancel".
//
//   const std::optional<QString> chosen = co_await showPasswordGenerator(this, access);
//
// Nothing comes back when the application is not in the foreground, the
// caller's vault session ended, the access lapsed or the dialog was
// dismissed. UI thread only.

#include "engine/async/future.h"
#include "password/password_generator.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QSlider;
class QCheckBox;

namespace orlimar {

class SourceAccess;

engine::Future<std::optional<QString>> showPasswordGenerator(QWidget* context, std::shared_ptr<SourceAccess> access);

// The card inside the dialog.
class PasswordGeneratorCard : public QWidget {
 public:
  explicit PasswordGeneratorCard(std::function<bool()> ownsSource, QWidget* parent = nullptr);

  const QString& value() const { return value_; }
  const PasswordOptions& options() const { return options_; }
  QSlider* lengthSlider() const { return slider_; }
  // The four switches in order: upper, digits, symbols, readable.
  QCheckBox* option(int index) const { return switches_[index]; }
  void regenerate();
  // Closes the dialog with the password (use) or nothing.
  void finish(bool use);

 private:
  bool mayAct() const;

  std::function<bool()> ownsSource_;
  PasswordOptions options_;
  QString value_;
  bool finished_ = false;
  QLabel* box_ = nullptr;
  QLabel* lengthValue_ = nullptr;
  QSlider* slider_ = nullptr;
  QCheckBox* switches_[4] = {};
};

}  // namespace orlimar
