#pragma once

// One password entry and its stored form. An entry is one vault item named
// "<title>.pvsecret" whose content is a compact UTF-8 JSON record; the title
// lives only in the item name.
//
// Members are written in a fixed order: "v" (always 5), "kind" (only when not
// "login"), "url", "accounts" (objects of "username", "secret", "note", then
// "totp" when set), "fields" (when any: "label", "value", "secret": true only
// for secret ones), "note", "favorite": true (only when set), "tags" (when
// any). Reading never fails: text that is not a JSON object is read as a
// login whose password is that whole text, so a damaged item still opens.
// The bytes of an item must be well-formed UTF-8 (decodeSecretBytes); bytes
// that are not are a load failure, never guessed at.

#include "vault/media_kinds.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace orlimar {

struct SecretAccount {
  QString username;
  QString secret;
  QString note;
  // An otpauth address or a bare base32 key (totp.h); empty when none.
  QString totp;

  bool operator==(const SecretAccount&) const = default;
};

struct SecretField {
  QString label;
  QString value;
  // Masked like a password.
  bool secret = false;

  bool operator==(const SecretField&) const = default;
};

struct SecretData {
  std::vector<SecretAccount> accounts;
  bool favorite = false;
  std::vector<SecretField> fields;
  // "login", "note" or "card".
  QString kind = QStringLiteral("login");
  QString note;
  // In the user's order; trimmed and non-empty after reading.
  QStringList tags;
  // As typed, not normalised.
  QString url;

  bool operator==(const SecretData&) const = default;
};

QByteArray encodeSecret(const std::vector<SecretAccount>& accounts, bool favorite,
                        const std::vector<SecretField>& fields, const QString& kind, const QString& note,
                        const QStringList& tags, const QString& url);
QByteArray encodeSecretData(const SecretData& data);

// Never fails (see the top of this file).
SecretData decodeSecret(const QString& text);
// The record in an item's bytes, or nothing when they are not well-formed
// UTF-8 (the caller shows the entry as failed to load).
std::optional<SecretData> decodeSecretBytes(QByteArrayView bytes);

// "login", "note" or "card"; anything else is "login".
QString normalisedSecretKind(const QString& kind);
// A login has one empty account; a note or a card has none.
SecretData emptySecretFor(const QString& kind);
// The item name without its ".pvsecret" suffix (any letter case).
QString secretTitleOf(const QString& itemName);

}  // namespace orlimar
