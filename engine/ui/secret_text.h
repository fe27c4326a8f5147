#pragma once

// Secrets typed into widgets (passwords, recovery codes) and the wiping of
// their copies.
//
//   engine::SecretText password = engine::copySecret(field->edit());  // the field keeps its text
//   co_await vault->verifyPassword(password.text());
//   engine::clearSecretField(field->edit());                          // text and undo history
//   // password wipes its buffer when it goes out of scope
//
// A secret read from a QLineEdit shares the widget's buffer; SecretText holds
// a deep copy instead, so the copy can be overwritten without touching the
// widget, and the widget's buffer can be overwritten once the widget lets go
// of it. Wipes use explicit_bzero, which the compiler may not drop as a dead
// store. A buffer that another QString or QByteArray still shares is never
// overwritten (the other holder may still need it); it is only released.
//
// UI thread only for the field functions; the wipes work on any thread.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

class QLineEdit;

namespace orlimar::engine {

// Overwrites size bytes at data with zeros.
void wipeBytes(void* data, std::size_t size);

// Overwrites the string's characters with zeros when this string is the only
// holder of its buffer, then empties it. The zeroed buffer stays with the
// string until it is assigned or destroyed.
void wipeSecret(QString& secret);
void wipeSecret(QByteArray& secret);
void wipeSecret(std::string& secret);

// A secret text of its own: never shares its buffer with the widget or string
// it was copied from, and overwrites it on wipe() and on destruction. Moves
// hand the buffer over; copies are not allowed.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(const QString& text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // Copies of this QString share the buffer: let them go before wipe() so
  // that it can be overwritten.
  const QString& text() const { return text_; }
  bool isEmpty() const { return text_.isEmpty(); }
  void wipe();

 private:
  QString text_;
};

// A deep copy of the field's text; the field is left as it is.
SecretText copySecret(const QLineEdit* edit);

// Empties the field and its undo and redo history (QLineEdit::clear() is an
// undoable edit) and overwrites the buffer the field held where nothing else
// shares it. Characters kept in the history are dropped, not overwritten.
void clearSecretField(QLineEdit* edit);

// copySecret, then clearSecretField.
SecretText takeSecret(QLineEdit* edit);

}  // namespace orlimar::engine
