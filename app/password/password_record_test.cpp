// The stored JSON form of a password entry: exact bytes, reading of damaged
// and foreign records, the strict UTF-8 rule and the title rule.
#include "password/secret_record.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

// An entry with kind, url, two accounts, fields, note, favorite and tags all set. Its texts need
// care in JSON: a quote, a backslash, a tab, line breaks, a control character, and characters of
// two, three and four UTF-8 bytes.
SecretData fullEntry() {
  SecretData data;
  data.kind = QStringLiteral("card");
  data.url = QStringLiteral("https://pay.example/ü");
  data.accounts = {{QStringLiteral("wren"), QStringLiteral(" p\"a\\s\ts\n "), QStringLiteral("first"), {}},
                   {QStringLiteral("王"), QStringLiteral("😀\x01"), {}, QStringLiteral("JBSWY3DPEHPK3PXP")}};
  data.fields = {{QStringLiteral("Card number"), QStringLiteral("4111"), true},
                 {QStringLiteral("Cardholder"), QStringLiteral("Wren Lark"), false}};
  data.note = QStringLiteral("multi\r\nline");
  data.favorite = true;
  data.tags = {QStringLiteral("work"), QStringLiteral("bank")};
  return data;
}

TEST(SecretRecord, EncodesMembersInOrderByteExact) {
  struct Case {
    const char* what;
    SecretData data;
    QByteArray bytes;
    // A note or card reads back with one empty account (the legacy rule).
    bool sameBytesAfterReading = true;
  };
  // Kinds are matched with case, which is why "Card" gives the same bytes as an empty login.
  const Case cases[] = {
      {"empty note", emptySecretFor(QStringLiteral("note")),
       R"({"v":5,"kind":"note","url":"","accounts":[],"note":""})", false},
      {"empty login", emptySecretFor(QStringLiteral("login")),
       R"({"v":5,"url":"","accounts":[{"username":"","secret":"","note":""}],"note":""})"},
      {"unknown kind gives a login", emptySecretFor(QStringLiteral("Card")),
       R"({"v":5,"url":"","accounts":[{"username":"","secret":"","note":""}],"note":""})"},
      {"every member", fullEntry(),
       QByteArray(R"({"v":5,"kind":"card","url":"https://pay.example/)") + "\xC3\xBC" +
           R"(","accounts":[{"username":"wren","secret":" p\"a\\s\ts\n ","note":"first"},)" + R"({"username":")" +
           "\xE7\x8E\x8B" + R"(","secret":")" + "\xF0\x9F\x98\x80" +
           R"(\u0001","note":"","totp":"JBSWY3DPEHPK3PXP"}],)" +
           R"("fields":[{"label":"Card number","value":"4111","secret":true},)" +
           R"({"label":"Cardholder","value":"Wren Lark"}],)" +
           R"("note":"multi\r\nline","favorite":true,"tags":["work","bank"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encodeSecretData(c.data), c.bytes);
    // Byte-exact round trip through the reader.
    const std::optional<SecretData> read = decodeSecretBytes(c.bytes);
    // An assertion, not an expectation: the next line dereferences the optional.
    ASSERT_TRUE(read);
    if (c.sameBytesAfterReading) EXPECT_EQ(encodeSecretData(*read), c.bytes);
  }
  EXPECT_EQ(decodeSecretBytes(encodeSecretData(fullEntry())), fullEntry());
}

TEST(SecretRecord, ReadsDamagedAndForeignRecords) {
  // The expected result for text that is no record: one account whose secret is the whole text
  // unchanged, spaces included.
  auto plain = [](const QString& text) {
    SecretData data;
    data.accounts = {{{}, text, {}, {}}};
    return data;
  };
  struct Case {
    QString text;
    SecretData expected;
  };
  // The number 5 reads as the username "5", and the empty "accounts" array does not displace the
  // top-level members.
  SecretData legacy = plain(QStringLiteral("pw"));
  legacy.accounts[0].username = QStringLiteral("5");
  SecretData odd;
  // The string "x" still yields an empty account, so later accounts keep their index. Values that
  // are not strings turn into their JSON text: [1,"a"] and true.
  odd.accounts = {{}, {QStringLiteral("[1,\"a\"]"), QStringLiteral("true"), {}, {}}};
  // Unlike in accounts, the stray string "skip" is dropped here, and "secret":1 does not count as
  // true.
  odd.fields = {{QStringLiteral("L"), QStringLiteral("V"), false}};
  // From " a ", "", "a" and null, trimming leaves two equal tags; the empty one and the null go,
  // the duplicate stays.
  odd.tags = {QStringLiteral("a"), QStringLiteral("a")};
  const Case cases[] = {
      {QStringLiteral(" not json "), plain(QStringLiteral(" not json "))},
      {QStringLiteral("[1,2]"), plain(QStringLiteral("[1,2]"))},
      {QStringLiteral("null"), plain(QStringLiteral("null"))},
      {QStringLiteral("42"), plain(QStringLiteral("42"))},
      {QStringLiteral("{\"v\":5,\"url\":"), plain(QStringLiteral("{\"v\":5,\"url\":"))},
      // Legacy single account, also when "accounts" is empty.
      {QStringLiteral(R"({"username":5,"secret":"pw","accounts":[]})"), legacy},
      {QStringLiteral(R"({"kind":"Card","favorite":"true","accounts":["x",{"username":[1,"a"],"secret":true}],)"
                      R"("fields":["skip",{"label":"L","value":"V","secret":1}],"tags":[" a ","",  "a", null]})"),
       odd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(decodeSecret(c.text), c.expected);
  }
  // A note written without accounts reads back with one empty account.
  SecretData note = emptySecretFor(QStringLiteral("note"));
  note.accounts = {{}};
  EXPECT_EQ(decodeSecret(QString::fromUtf8(encodeSecretData(emptySecretFor(QStringLiteral("note"))))), note);
}

// The rule concerns bytes, not JSON: well-formed text that is no record loads, while one
// ill-formed sequence anywhere refuses the whole item.
TEST(SecretRecord, ItemBytesMustBeStrictUtf8) {
  struct Case {
    const char* what;
    QByteArray bytes;
    bool loads;
  };
  // Each refused case breaks a different rule. E9 opens a three-byte sequence that a quote
  // interrupts, C0 AF spells U+002F in two bytes, ED A0 80 would be U+D800, F4 90 80 80 would be
  // U+110000, and E2 82 lacks its third byte.
  const Case cases[] = {
      {"plain ASCII record", R"({"v":5,"url":"","accounts":[],"note":"x"})", true},
      {"four-byte character", "{\"note\":\"\xF0\x9F\x94\x91\"}", true},
      {"non-JSON text still loads", "hunter2", true},
      {"Latin-1 byte", "{\"note\":\"caf\xE9\"}", false},
      {"overlong slash", "{\"note\":\"\xC0\xAF\"}", false},
      {"surrogate", "{\"note\":\"\xED\xA0\x80\"}", false},
      {"past U+10FFFF", "{\"note\":\"\xF4\x90\x80\x80\"}", false},
      {"cut sequence at the end", "pw\xE2\x82", false},
      {"stray continuation byte", "\x80pw", false},
      {"0xFF", "pw\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeSecretBytes(c.bytes).has_value(), c.loads);
  }
  // Loading alone proves little, so this checks that the four bytes arrive as the single character
  // U+1F511.
  EXPECT_EQ(decodeSecretBytes("{\"note\":\"\xF0\x9F\x94\x91\"}")->note, QStringLiteral("🔑"));
}

// The suffix is matched without case and taken off once, from the end only, so a doubled suffix
// keeps its inner half and a bare suffix leaves an empty title.
TEST(SecretRecord, TitleOfItemName) {
  EXPECT_EQ(secretTitleOf(QStringLiteral("Bank.pvsecret")), QStringLiteral("Bank"));
  EXPECT_EQ(secretTitleOf(QStringLiteral("Bank.PVSECRET")), QStringLiteral("Bank"));
  EXPECT_EQ(secretTitleOf(QStringLiteral("Bank.txt")), QStringLiteral("Bank.txt"));
  EXPECT_EQ(secretTitleOf(QStringLiteral(".pvsecret")), QString());
  EXPECT_EQ(secretTitleOf(QStringLiteral("a.pvsecret.pvsecret")), QStringLiteral("a.pvsecret"));
}

}  // namespace
}  // namespace orlimar
