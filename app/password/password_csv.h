#pragma once

// Passwords as CSV text. Export writes the six columns
// "name,url,username,password,totp,note", one row per account, CR LF line
// ends; an entry's note, the account's note and its custom fields share the
// note cell. Import reads the CSV files other password managers write,
// finding the columns by their header names (password, totp, url, username,
// note and title, claimed in that order, an exact name before a name inside
// a longer header). Passwords are imported exactly as written, spaces
// included; the other cells are trimmed.

#include "vault/csv_parse.h"
#include "password/secret_record.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace orlimar {

QString buildPasswordCsv(const std::vector<std::pair<SecretData, QString>>& entriesWithTitles);

struct CsvImportRow {
  QString note;
  QString password;
  // Never empty: the url's host, or "Imported", when the file has none.
  QString title;
  QString totp;
  QString url;
  QString username;

  bool operator==(const CsvImportRow&) const = default;
};

std::vector<CsvImportRow> parsePasswordCsv(const std::vector<QStringList>& rows);

// The header names of the columns the import leaves unread (a manager's
// group, icon or dates), in file order; a column without a name is given by
// its position from 1, and only when one of its cells holds text.
QStringList unreadCsvColumns(const std::vector<QStringList>& rows);

struct CsvImportResult {
  std::vector<CsvImportRow> rows;
  // Set when nothing could be read: the file has no header naming a title,
  // username or password column, or no data row under it.
  bool noRecognisableColumns = false;
  // unreadCsvColumns of the file, when rows were read.
  QStringList unreadColumns;
};

// A picked file's bytes: decoded as UTF-8 (malformed bytes become U+FFFD),
// split and matched.
CsvImportResult importPasswordCsv(QByteArrayView bytes);

// The entry a row becomes: a login with one account.
SecretData secretFromCsvRow(const CsvImportRow& row);

}  // namespace orlimar
