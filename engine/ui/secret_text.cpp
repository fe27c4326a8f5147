#include "engine/ui/secret_text.h"

#include <QLineEdit>

#include <cstring>
#include <utility>

namespace orlimar::engine {

void wipeBytes(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

namespace {

// QString and QByteArray: data() would detach a shared buffer and wipe only
// the fresh copy, so a shared one is released, not overwritten.
template<typename Text>
void wipeOwnBuffer(Text& secret) {
  if (!secret.isEmpty() && secret.isDetached()) {
    wipeBytes(secret.data(), static_cast<std::size_t>(secret.size()) * sizeof(*secret.data()));
    secret.truncate(0);
  } else {
    secret.clear();
  }
}

}  // namespace

void wipeSecret(QString& secret) { wipeOwnBuffer(secret); }

void wipeSecret(QByteArray& secret) { wipeOwnBuffer(secret); }

void wipeSecret(std::string& secret) {
  wipeBytes(secret.data(), secret.size());
  secret.clear();
}

SecretText::SecretText(const QString& text) : text_(text.constData(), text.size()) {}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::exchange(other.text_, QString())) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::exchange(other.text_, QString());
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() { wipeSecret(text_); }

SecretText copySecret(const QLineEdit* edit) { return edit ? SecretText(edit->text()) : SecretText(); }

void clearSecretField(QLineEdit* edit) {
  if (!edit) return;
  // Shares the field's buffer until setText lets go of it.
  QString held = edit->text();
  // Unlike clear(), setText drops the undo and redo history.
  edit->setText(QString());
  edit->setModified(false);
  wipeSecret(held);
}

SecretText takeSecret(QLineEdit* edit) {
  SecretText secret = copySecret(edit);
  clearSecretField(edit);
  return secret;
}

}  // namespace orlimar::engine
