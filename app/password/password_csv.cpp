/*
 * Export turns entries into rows, one per account, quoting cells where needed. Import goes the
 * other way: bytes become text, `parseCsv` splits it into rows, the first row is matched against
 * lists of known header names, and the later rows are read through that mapping. The mapping is
 * worked out again for the unread columns, so both results follow the same claiming rules.
 */
#include "password/password_csv.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <optional>

namespace orlimar {

namespace {

// Inner quotes are doubled and the whole cell is wrapped, so pa"ss becomes "pa""ss". Spaces at the
// ends alone cause no quoting.
QString escapeCsv(const QString& cell) {
  if (!cell.contains(QLatin1Char(',')) && !cell.contains(QLatin1Char('"')) && !cell.contains(QLatin1Char('\n')) &&
      !cell.contains(QLatin1Char('\r')))
    return cell;
  QString quoted = cell;
  quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The order is the order of claiming and also the index into `roleNames`, so the two must change
// together. Password comes before username so that "Login Password" is not taken for its "login".
enum Role { rolePassword, roleTotp, roleUrl, roleUsername, roleNote, roleTitle, roleCount };

const std::array<QStringList, roleCount>& roleNames() {
  static const std::array<QStringList, roleCount> names = {
      QStringList{"password", "pass", "passwd", "login_password", "pwd"},
      QStringList{"totp", "otpauth", "otp", "login_totp", "2fa", "one-time password", "otp_secret"},
      QStringList{"url", "uri", "website", "web site", "login_uri", "site", "web"},
      QStringList{"username", "user", "login", "login_username", "email", "e-mail", "account", "user name"},
      QStringList{"note", "notes", "extra", "comment", "comments", "memo"},
      QStringList{"name", "title", "item", "account name", "entry", "label"},
  };
  return names;
}

// An exact match anywhere in the header beats a partial one further left, hence two full passes.
// Within a pass the leftmost free column wins, whatever the order of `names`. "Login Name" fails
// the first pass for username and is found in the second through "login".
std::optional<qsizetype> findColumn(const QStringList& header, const std::vector<bool>& taken,
                                    const QStringList& names) {
  for (qsizetype i = 0; i < header.size(); ++i)
    if (!taken[static_cast<size_t>(i)] && names.contains(header[i].trimmed().toLower())) return i;
  for (qsizetype i = 0; i < header.size(); ++i) {
    if (taken[static_cast<size_t>(i)]) continue;
    const QString cell = header[i].trimmed().toLower();
    for (const QString& name : names)
      if (cell.contains(name)) return i;
  }
  return std::nullopt;
}

QString hostOf(const QString& url) {
  if (url.isEmpty()) return QStringLiteral("Imported");
  // Without a scheme QUrl would read "forge.example/x" as a path and give no host.
  const QString address = url.contains(QLatin1String("://")) ? url : QStringLiteral("https://") + url;
  const QUrl parsed(address);
  const QString host = parsed.isValid() ? parsed.host().toLower() : QString();
  return host.isEmpty() ? QStringLiteral("Imported") : host;
}

}  // namespace

QString buildPasswordCsv(const std::vector<std::pair<SecretData, QString>>& entriesWithTitles) {
  QString out = QStringLiteral("name,url,username,password,totp,note\r\n");
  // Stands in for the accounts of an entry that has none, such as a card or a note, so that it
  // still gets a row.
  const std::vector<SecretAccount> oneEmpty(1);
  for (const auto& [entry, title] : entriesWithTitles) {
    QStringList fieldTexts;
    for (const SecretField& field : entry.fields)
      if (!field.value.isEmpty()) fieldTexts.append(field.label + QStringLiteral(": ") + field.value);
    const QString fieldText = fieldTexts.join(QStringLiteral("; "));
    for (const SecretAccount& account : entry.accounts.empty() ? oneEmpty : entry.accounts) {
      QStringList noteParts;
      // The entry's note and custom fields belong to no single account, so they are repeated on
      // every account's row.
      for (const QString& part : {entry.note, account.note, fieldText})
        if (!part.isEmpty()) noteParts.append(part);
      const QStringList cells = {title,          entry.url,    account.username,
                                 account.secret, account.totp, noteParts.join(QStringLiteral(" / "))};
      QStringList escaped;
      for (const QString& cell : cells) escaped.append(escapeCsv(cell));
      out += escaped.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
  }
  return out;
}

namespace {

// The header's column of each role, claimed in role order; `taken` marks the claimed ones.
struct CsvColumns {
  std::array<std::optional<qsizetype>, roleCount> of;
  std::vector<bool> taken;

  explicit CsvColumns(const QStringList& header) : taken(static_cast<size_t>(header.size()), false) {
    // Each claim is marked before the next role searches, so no column serves two roles.
    for (int role = 0; role < roleCount; ++role) {
      of[static_cast<size_t>(role)] = findColumn(header, taken, roleNames()[static_cast<size_t>(role)]);
      if (of[static_cast<size_t>(role)]) taken[static_cast<size_t>(*of[static_cast<size_t>(role)])] = true;
    }
  }
  // A header of only "url,notes" matches two roles but still does not count, as its rows could
  // name no login.
  bool recognised() const { return of[roleTitle] || of[roleUsername] || of[rolePassword]; }
};

}  // namespace

std::vector<CsvImportRow> parsePasswordCsv(const std::vector<QStringList>& rows) {
  // A header alone holds no data, so at least two rows are needed.
  if (rows.size() < 2) return {};
  const CsvColumns columns(rows.front());
  if (!columns.recognised()) return {};
  const auto& column = columns.of;

  std::vector<CsvImportRow> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    const QStringList& row = rows[r];
    if (row.isEmpty()) continue;
    auto cell = [&](Role role) {
      const auto& c = column[role];
      // Rows may be shorter than the header; a missing cell reads as empty, just like a column
      // that was not found.
      return c && *c < row.size() ? row[*c] : QString();
    };
    CsvImportRow item{.note = cell(roleNote).trimmed(),
                      // Kept exactly: spaces at the ends can be part of a password.
                      .password = cell(rolePassword),
                      .title = cell(roleTitle).trimmed(),
                      .totp = cell(roleTotp).trimmed(),
                      .url = cell(roleUrl).trimmed(),
                      .username = cell(roleUsername).trimmed()};
    // This must come before the title is filled in, because `hostOf` never returns an empty text
    // and a row with only a url would then be kept.
    if (item.title.isEmpty() && item.username.isEmpty() && item.password.isEmpty()) continue;
    if (item.title.isEmpty()) item.title = hostOf(item.url);
    out.push_back(std::move(item));
  }
  return out;
}

QStringList unreadCsvColumns(const std::vector<QStringList>& rows) {
  if (rows.empty()) return {};
  const QStringList& header = rows.front();
  const CsvColumns columns(header);
  QStringList unread;
  for (qsizetype i = 0; i < header.size(); ++i) {
    if (columns.taken[static_cast<size_t>(i)]) continue;
    const QString name = header[i].trimmed();
    // The search starts below the header row, which is known to exist here.
    const bool holdsText = std::any_of(rows.begin() + 1, rows.end(), [i](const QStringList& row) {
      return i < row.size() && !row[i].trimmed().isEmpty();
    });
    // A column without a name is named by its position, and only when it holds text.
    if (!name.isEmpty())
      unread.append(name);
    else if (holdsText)
      unread.append(QString::number(i + 1));
  }
  return unread;
}

CsvImportResult importPasswordCsv(QByteArrayView bytes) {
  CsvImportResult result;
  const std::vector<QStringList> rows = parseCsv(QString::fromUtf8(bytes));
  result.rows = parsePasswordCsv(rows);
  // Also set when the header matched but every row under it was skipped.
  result.noRecognisableColumns = result.rows.empty();
  if (!result.rows.empty()) result.unreadColumns = unreadCsvColumns(rows);
  return result;
}

// The title has no place in the result, so the caller has to carry it over from the row.
SecretData secretFromCsvRow(const CsvImportRow& row) {
  SecretData data;
  data.accounts.push_back(SecretAccount{.username = row.username, .secret = row.password, .totp = row.totp});
  data.note = row.note;
  data.url = row.url;
  return data;
}

}  // namespace orlimar
