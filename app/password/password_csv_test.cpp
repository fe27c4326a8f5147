// Passwords as CSV: the splitter, the export layout, the header matching on
// import (also of a real export made by keepassxc-cli) and hostile files.
#include "password/password_csv.h"

#include "password/testkit/keepassxc_cli.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace orlimar {
namespace {

using Rows = std::vector<QStringList>;
using testing::keepass;

TEST(PasswordCsv, SplitsFieldsAndRows) {
  struct Case {
    QString text;
    Rows rows;
  };
  // LF, CR LF and a lone CR all end a row and may be mixed. A line end at the very end of the text
  // opens no further row, yet an empty line counts as a row with one empty cell. A quote in the
  // middle of a cell opens a quoted stretch, so ab"c,d"e is the single cell abc,de, and a quote
  // that is never closed takes in the rest of the text, commas and line breaks included.
  const Case cases[] = {
      {QStringLiteral("a,b\nc,d\ne,f\n"), {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {QStringLiteral("a,b\nc,d\ne,f"), {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {QStringLiteral("a,b\r\nc,d\re,f"), {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {QString(), {}},
      {QStringLiteral("\n"), {{""}}},
      {QStringLiteral("a,b\n\n"), {{"a", "b"}, {""}}},
      {QStringLiteral("\"x,\ny\",\"say \"\"hi\"\"\"\n"), {{"x,\ny", "say \"hi\""}}},
      {QStringLiteral("ab\"c,d\"e"), {{"abc,de"}}},
      {QStringLiteral(" a , b "), {{" a ", " b "}}},
      {QStringLiteral("a,\"open\nrest,of\ntext"), {{"a", "open\nrest,of\ntext"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(parseCsv(c.text), c.rows);
  }
}

// Covers the three shapes of entry: a login with two accounts gives two rows with the same title
// and url, while the card and the note give one row each with empty login cells.
TEST(PasswordCsv, ExportLayout) {
  SecretData login;
  login.url = QStringLiteral("https://forge.example");
  login.note = QStringLiteral("shared");
  login.accounts = {{QStringLiteral("wren"), QStringLiteral("pa\"ss"), QStringLiteral("main"), QStringLiteral("JBSW")},
                    {QStringLiteral("lark"), QStringLiteral(" two "), {}, {}}};
  SecretData card = emptySecretFor(QStringLiteral("card"));
  card.fields = {{QStringLiteral("Card number"), QStringLiteral("4111"), true},
                 {QStringLiteral("Cardholder"), QString(), false},
                 {QStringLiteral("CVV"), QStringLiteral("123"), true}};
  SecretData note = emptySecretFor(QStringLiteral("note"));
  note.note = QStringLiteral("line1\nline2");
  const QString csv = buildPasswordCsv(
      {{login, QStringLiteral("Forge, Inc")}, {card, QStringLiteral("Visa")}, {note, QStringLiteral("Memo")}});
  // The first login row joins the entry's note and the account's note as "shared / main"; the
  // second account has no note, so only "shared" is left. The card's empty Cardholder field is
  // dropped instead of leaving a bare label. " two " stays unquoted with its spaces.
  EXPECT_EQ(csv, QStringLiteral("name,url,username,password,totp,note\r\n"
                                "\"Forge, Inc\",https://forge.example,wren,\"pa\"\"ss\",JBSW,shared / main\r\n"
                                "\"Forge, Inc\",https://forge.example,lark, two ,,shared\r\n"
                                "Visa,,,,,Card number: 4111; CVV: 123\r\n"
                                "Memo,,,,,\"line1\nline2\"\r\n"));
  // Our own export reads back through the import: passwords exactly.
  const std::vector<CsvImportRow> rows = importPasswordCsv(csv.toUtf8()).rows;
  ASSERT_EQ(rows.size(), 4u);
  // The initialisers follow the struct's member order: note, password, title, totp, url, username.
  // The positional rows in the tests below rely on it too.
  EXPECT_EQ(rows[0],
            (CsvImportRow{QStringLiteral("shared / main"), QStringLiteral("pa\"ss"), QStringLiteral("Forge, Inc"),
                          QStringLiteral("JBSW"), QStringLiteral("https://forge.example"), QStringLiteral("wren")}));
  EXPECT_EQ(rows[1].password, QStringLiteral(" two "));
}

TEST(PasswordCsv, MatchesColumnsByHeader) {
  struct Case {
    const char* what;
    Rows rows;
    std::vector<CsvImportRow> expected;
  };
  // In the second case username claims "Login Name" before title can match its "name", so the
  // title falls back to "Imported". In the third, password takes "Login Password", url takes "Web
  // Address" because it stands left of "Site URL", and username is left with "Login ID"; the title
  // is then the host of forge.example/x. In the last, the row with only a url is dropped, and
  // "::bad" yields no host, so its row is titled "Imported".
  const Case cases[] = {
      {"exact names in any case",
       {{"Title", "URL", "Username", "Password", "OTPAuth", "Notes"}, {"T", " u ", " n ", " p ", " o ", " m "}},
       {{"m", " p ", "T", "o", "u", "n"}}},
      {"login name is a username column by substring",
       {{"Login Name", "Secret Stuff"}, {"wren", "x"}},
       {{"", "", "Imported", "", "", "wren"}}},
      {"leftmost substring wins and claimed columns are skipped",
       {{"Login Password", "Web Address", "Site URL", "Login ID"}, {"p", "forge.example/x", "other.example", "wren"}},
       {{"", "p", "forge.example", "", "forge.example/x", "wren"}}},
      {"header only", {{"name", "password"}}, {}},
      {"no title, username or password column", {{"url", "notes"}, {"https://a.example", "x"}}, {}},
      {"skips empty rows, url-only rows and takes the host as title",
       {{"url", "username", "password", "name"},
        {},
        {"https://only.example"},
        {"HTTPS://Mail.Example:8443/in", "lark"},
        {"", "", "pw"},
        {"::bad", "x"}},
       {{"", "", "mail.example", "", "HTTPS://Mail.Example:8443/in", "lark"},
        {"", "pw", "Imported", "", "", ""},
        {"", "", "Imported", "", "::bad", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsePasswordCsv(c.rows), c.expected);
  }
  // The password keeps its outer spaces through to the encoded record, and the title "T" does not
  // appear there. The comparison is of exact bytes, so it also fixes the order of the members.
  const SecretData entry = secretFromCsvRow({"m", " p ", "T", "o", "u", "n"});
  EXPECT_EQ(encodeSecretData(entry),
            QByteArray(R"({"v":5,"url":"u","accounts":[{"username":"n","secret":" p ","note":"","totp":"o"}],)"
                       R"("note":"m"})"));
}

// The columns an import leaves unread are named, so that nothing is lost unseen.
TEST(PasswordCsv, NamesTheColumnsItDoesNotRead) {
  struct Case {
    const char* what;
    Rows rows;
    QStringList unread;
  };
  // In the last case the third header is a single space and its cells are empty or absent, so it
  // goes unmentioned. The fourth has no name but holds "kept", so it is reported as "4", counted
  // from 1. "Folder Path" is reported although its cells are empty, because a named column is
  // listed regardless of content.
  const Case cases[] = {
      {"KeePassXC",
       {{"Group", "Title", "Username", "Password", "URL", "Notes", "TOTP", "Icon", "Last Modified", "Created"},
        {"Root", "T", "u", "p", "", "", "", "0", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}},
       {"Group", "Icon", "Last Modified", "Created"}},
      {"Bitwarden",
       {{"folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri", "login_username",
         "login_password", "login_totp"},
        {"", "", "login", "T", "", "", "0", "", "u", "p", ""}},
       {"folder", "favorite", "type", "fields", "reprompt"}},
      {"every column read", {{"name", "url", "username", "password", "totp", "note"}, {"T"}}, {}},
      {"unnamed columns by position, only when they hold text",
       {{"name", "password", " ", "", "Folder Path"}, {"T", "p", "", "kept", ""}, {"U", "q"}},
       {"4", "Folder Path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unreadCsvColumns(c.rows), c.unread);
    QString text;
    // Joining without quoting works because no cell in these cases holds a comma, a quote or a
    // line break.
    for (const QStringList& row : c.rows) text += row.join(u',') + u'\n';
    // The same list has to come out when the file is read from bytes, which holds here because
    // every case yields at least one row.
    EXPECT_EQ(importPasswordCsv(text.toUtf8()).unreadColumns, c.unread);
  }
  EXPECT_TRUE(importPasswordCsv("alpha,beta\n1,2\n").unreadColumns.isEmpty());  // nothing read at all
}

TEST(PasswordCsv, ImportsAKeepassxcExport) {
  // The test depends on an external program, so it is skipped where that is not installed.
  if (!testing::keepassxcCliInstalled())
    GTEST_SKIP() << "keepassxc-cli is not installed (scripts/bootstrap installs it)";
  QTemporaryDir dir;
  const QString db = dir.filePath(QStringLiteral("test.kdbx"));
  const QByteArray master = "correct horse\n";
  // The master password is sent twice, since creating a database asks for it and then for its
  // repetition.
  keepass({QStringLiteral("db-create"), QStringLiteral("-p"), db}, master + master);
  struct Entry {
    QString title;
    QString username;
    QString url;
    QString notes;
    QByteArray password;
  };
  // Each entry strains a different part of the path: a comma in the title with a line break in the
  // notes and quotes and outer spaces in the password, then text outside ASCII including a
  // four-byte UTF-8 character, then an entry with everything optional left out.
  const Entry entries[] = {
      {QStringLiteral("Forge, Inc"), QStringLiteral("wren"), QStringLiteral("https://forge.example"),
       QStringLiteral("two\nlines"), "  sp ace,\"q\"  "},
      {QStringLiteral("Почта"), QStringLiteral("lark@mail.example"), QString(), QString(), "пароль\xF0\x9F\x94\x91"},
      {QStringLiteral("Plain"), QString(), QString(), QString(), "hunter2"},
  };
  for (const Entry& e : entries) {
    QStringList arguments = {QStringLiteral("add"), QStringLiteral("-p")};
    if (!e.username.isEmpty()) arguments << QStringLiteral("-u") << e.username;
    if (!e.url.isEmpty()) arguments << QStringLiteral("--url") << e.url;
    if (!e.notes.isEmpty()) arguments << QStringLiteral("--notes") << e.notes;
    arguments << db << e.title;
    // The input is read in order: first the master password that opens the database, then the
    // password of the new entry.
    keepass(arguments, master + e.password + "\n");
  }
  const QByteArray csv = keepass({QStringLiteral("export"), QStringLiteral("-f"), QStringLiteral("csv"), db}, master);
  // Checks the start of the tool's header first, so that a changed export layout shows up here and
  // not as a puzzling mismatch further down.
  ASSERT_TRUE(csv.startsWith("\"Group\",\"Title\",\"Username\",\"Password\""));

  const CsvImportResult result = importPasswordCsv(csv);
  EXPECT_FALSE(result.noRecognisableColumns);
  ASSERT_EQ(result.rows.size(), std::size(entries));
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.title.toStdString());
    // Rows are looked up by title, so the test does not depend on the order in which the tool
    // exports entries.
    const auto row =
        std::find_if(result.rows.begin(), result.rows.end(), [&](const CsvImportRow& r) { return r.title == e.title; });
    ASSERT_NE(row, result.rows.end());
    EXPECT_EQ(row->password, QString::fromUtf8(e.password));
    EXPECT_EQ(row->username, e.username);
    EXPECT_EQ(row->url, e.url);
    EXPECT_EQ(row->note, e.notes);
    EXPECT_EQ(row->totp, QString());
  }
}

TEST(PasswordCsv, HostileFilesFailClearlyOrReadSafely) {
  const QByteArray tenMegabytes(10 * 1024 * 1024, 'x');
  struct Case {
    const char* what;
    QByteArray bytes;
    size_t rows;
  };
  // In "quote never closed" everything after the open quote becomes one cell, hence one row with a
  // title and no password. In "quotes everywhere" the quote after "word" opens a stretch that
  // swallows the line break, so the whole text is a single row, a header with nothing under it.
  // The garbage bytes are given with a length because they start with a zero byte, which would end
  // a plain string literal at once.
  const Case cases[] = {
      {"empty file", QByteArray(), 0},
      {"no recognisable header", "alpha,beta\n1,2\n", 0},
      {"quote never closed", "name,password\n\"open,pw\nnext,row\n", 1},
      {"quotes everywhere", "\"\"\"name\",\"pass\"word\"\n\"\"\",\"\"\"\n\"\n", 0},
      {"doubled quotes", "name,password\n\"a \"\"quoted\"\" title\",\"p\"\"w,d\"\n", 1},
      {"ten megabyte field", "name,password\nbig," + tenMegabytes + "\n", 1},
      {"ten megabyte quoted header", "\"" + tenMegabytes + "\n", 0},
      {"bad UTF-8", "name,password\n\xFF\xFE\xC0\xAF,\xED\xA0\x80pw\n", 1},
      {"binary garbage", QByteArray("\x00\x01\"\r\r\n,\x00\x7F\xFF", 11), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CsvImportResult result = importPasswordCsv(c.bytes);
    EXPECT_EQ(result.rows.size(), c.rows);
    // The flag has to agree with the row count in every case, so a file that gives nothing is
    // always reported as such.
    EXPECT_EQ(result.noRecognisableColumns, c.rows == 0);
  }
  const CsvImportResult big = importPasswordCsv("name,password\nbig," + tenMegabytes + "\n");
  ASSERT_EQ(big.rows.size(), 1u);
  // The full length must arrive, which shows that a very long cell is not cut short.
  EXPECT_EQ(big.rows[0].password.size(), tenMegabytes.size());
  const CsvImportResult quoted = importPasswordCsv("name,password\n\"a \"\"quoted\"\" title\",\"p\"\"w,d\"\n");
  ASSERT_EQ(quoted.rows.size(), 1u);
  EXPECT_EQ(quoted.rows[0].title, QStringLiteral("a \"quoted\" title"));
  EXPECT_EQ(quoted.rows[0].password, QStringLiteral("p\"w,d"));
  // The literal is split after \xFF because the following "a" is a hex digit and would otherwise
  // be read as part of the escape.
  const CsvImportResult bad = importPasswordCsv(
      "name,password\n\xFF"
      "a,b\xC0\n");
  ASSERT_EQ(bad.rows.size(), 1u);
  EXPECT_EQ(bad.rows[0].title, QStringLiteral("\uFFFDa"));
  // Only the start is compared, leaving open how the malformed byte after it is rendered.
  EXPECT_TRUE(bad.rows[0].password.startsWith(QLatin1Char('b')));
}

}  // namespace
}  // namespace orlimar
