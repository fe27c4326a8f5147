/*
 * Checks that secrets are copied, moved and overwritten as promised, by looking at raw buffers as
 * well as at string contents. The first test types into a real QLineEdit, takes its text and then
 * tries undo to bring it back; the second covers copies, shared buffers, moves and the byte
 * strings. Both save a buffer's address before the wipe and read the memory through it afterwards,
 * which works only while the wiped string still holds that buffer.
 */
#include "engine/ui/secret_text.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <string>

namespace orlimar::engine {
namespace {

bool allZero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(SecretText, TakingEmptiesTheFieldAndItsUndoHistoryAndTheCopyIsWiped) {
  for (const auto mode : {QLineEdit::Normal, QLineEdit::Password}) {
    SCOPED_TRACE(static_cast<int>(mode));
    QLineEdit edit;
    edit.setEchoMode(mode);
    QTest::keyClicks(&edit, QStringLiteral("hunter2"));
    ASSERT_EQ(edit.text(), QStringLiteral("hunter2"));

    SecretText secret = takeSecret(&edit);
    EXPECT_EQ(secret.text(), QStringLiteral("hunter2"));
    EXPECT_TRUE(edit.text().isEmpty());
    EXPECT_FALSE(edit.isUndoAvailable());
    EXPECT_FALSE(edit.isRedoAvailable());
    edit.undo();
    EXPECT_TRUE(edit.text().isEmpty());
    QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(edit.text().isEmpty());

    // The address is taken before the wipe and read after it: 7 characters of 2 bytes each make 14
    // bytes to check.
    const QChar* chars = secret.text().constData();
    secret.wipe();
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_TRUE(allZero(chars, 7 * sizeof(QChar)));
  }
}

TEST(SecretText, CopiesShareNoBufferAndWipesSpareABufferSomeoneElseHolds) {
  const QString typed = QStringLiteral("correct horse");
  SecretText copy(typed);
  EXPECT_EQ(copy.text(), typed);
  EXPECT_NE(copy.text().constData(), typed.constData());
  copy.wipe();
  EXPECT_EQ(typed, QStringLiteral("correct horse"));

  QString shared = typed;
  wipeSecret(shared);
  EXPECT_TRUE(shared.isEmpty());
  EXPECT_EQ(typed, QStringLiteral("correct horse"));

  SecretText moved(typed);
  const QChar* chars = moved.text().constData();
  SecretText target = std::move(moved);
  EXPECT_TRUE(moved.isEmpty());
  EXPECT_EQ(target.text().constData(), chars);

  QByteArray bytes("recovery code");
  // wipeSecret overwrites only a buffer with a single holder, so that is made certain of first.
  bytes.detach();
  const char* byteData = bytes.constData();
  wipeSecret(bytes);
  EXPECT_TRUE(bytes.isEmpty());
  EXPECT_TRUE(allZero(byteData, 13));

  std::string utf8(40, 'x');  // past the small-string buffer
  const char* utf8Data = utf8.data();
  wipeSecret(utf8);
  EXPECT_TRUE(utf8.empty());
  EXPECT_TRUE(allZero(utf8Data, 40));
}

}  // namespace
}  // namespace orlimar::engine
