#pragma once

// Picks a web address, a user name, a password and a two-factor key out of
// loosely pasted login text: labelled lines ("Site: …", "密码：…"), bare
// addresses and domains, an e-mail line, an otpauth line and unlabelled
// lines. Never fails; text with nothing recognisable gives four empty texts.

#include <QString>

namespace orlimar {

struct SmartLogin {
  QString password;
  QString totp;
  QString url;
  QString username;

  bool isEmpty() const { return password.isEmpty() && totp.isEmpty() && url.isEmpty() && username.isEmpty(); }
  bool operator==(const SmartLogin&) const = default;
};

SmartLogin parseSmartLogin(const QString& text);

}  // namespace orlimar
