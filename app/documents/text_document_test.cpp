// The text document's model driven with no widget: reading, the encoding
// lock, storing an edit that keeps the untouched lines' bytes, a new
// document, a failed write, the thumbnail.

#include "documents/document_sharing.h"
#include "documents/text_document.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace orlimar {
namespace {

using testing::await;
using testing::RealVault;

// The vault is a fixture member, so googletest builds a new one for each test and no item id
// carries over from one test to another.
class TextDocumentTest : public ::testing::Test {
 protected:
  // Waits for the import to finish, so the id it returns can be opened or read on the next line.
  QString importText(const QString& name, const QByteArray& bytes) {
    return await(real.vault->importBytes(QString(), name, bytes, 0, INT_MIN, INT_MIN, 6));
  }
  QByteArray bytesOf(const QString& id) { return await(real.vault->readImage(id)); }

  RealVault real;
};

TEST_F(TextDocumentTest, AnEditKeepsTheBytesOfTheLinesItDidNotTouch) {
  // Latin-1 bytes and CRLF line ends: not UTF-8, so the document reads locked.
  const QByteArray original("caf\xe9\r\nsecond\r\nthird\r\n");
  const QString id = importText(QStringLiteral("notes.txt"), original);
  QStringList dropped;
  // The hook outlives this test while the lambda refers to the local list, so the previous hook is
  // kept here and put back once the store has been checked.
  const auto before = documentSharing().dropDedupeEntry;
  documentSharing().dropDedupeEntry = [&](const QString& old) { dropped << old; };

  TextDocument document(real.vault, {.id = id});
  const QString text = await(engine::toFuture(document.read()));
  EXPECT_EQ(text, document.savedText());
  EXPECT_TRUE(text.startsWith(QStringLiteral("caf"))) << text.toStdString();
  // The file has \r\n here; finding bare \n on both sides shows that read() answers joined lines,
  // not the raw line ends.
  EXPECT_TRUE(text.contains(QStringLiteral("\nsecond\n")));
  EXPECT_TRUE(document.encodingLocked()) << "an edited first line would lose its byte";
  document.unlockEncoding();
  EXPECT_FALSE(document.encodingLocked());

  QString edited = text;
  edited.replace(QStringLiteral("second"), QStringLiteral("zweite"));
  const QString newId = await(engine::toFuture(document.store(edited)));
  EXPECT_NE(newId, id) << "a write gives the item a new id";
  EXPECT_EQ(document.itemId(), newId);
  EXPECT_TRUE(document.storedOnce());
  EXPECT_EQ(document.savedText(), edited);
  // The edited text holds only \n, so the \r\n after "zweite" has to come from the store. The
  // first line keeps its single byte E9, which it would lose if the whole text were encoded again
  // as UTF-8.
  EXPECT_EQ(bytesOf(newId), QByteArray("caf\xe9\r\nzweite\r\nthird\r\n"));
  EXPECT_EQ(dropped, QStringList{id}) << "the old content's hash no longer names the item";
  documentSharing().dropDedupeEntry = before;

  document.clear();
  EXPECT_TRUE(document.savedText().isEmpty());
}

TEST_F(TextDocumentTest, ANewDocumentIsCreatedAsUtf8WithItsThumbnail) {
  // Both callbacks write into these locals by reference, so they are declared before the document
  // that holds the callbacks.
  QByteArray created;
  QString thumbnailOf;
  TextDocument document(real.vault, {.onCreate =
                                         [&](const QByteArray& bytes) {
                                           created = bytes;
                                           return real.vault->importBytes(QString(), QStringLiteral("new.md"), bytes, 0,
                                                                          INT_MIN, INT_MIN, 6);
                                         },
                                     .thumbnail =
                                         [&](const QString& text) {
                                           thumbnailOf = text;
                                           return engine::makeReadyFuture(std::optional<QByteArray>());
                                         }});
  EXPECT_TRUE(document.isNew());
  // No read() comes first: with an empty id, store() goes through onCreate and takes over the id
  // it answers.
  const QString id = await(engine::toFuture(document.store(QStringLiteral("# Über\nline"))));
  EXPECT_FALSE(document.isNew());
  // The Ü makes this check count: it is two bytes in UTF-8 but one in Latin-1, so another encoding
  // would not match.
  EXPECT_EQ(created, QStringLiteral("# Über\nline").toUtf8());
  EXPECT_EQ(bytesOf(id), created);
  await(engine::toFuture(document.storeThumbnail(document.savedText())));
  EXPECT_EQ(thumbnailOf, QStringLiteral("# Über\nline"));

  // Without a create operation a new document cannot be stored.
  TextDocument orphan(real.vault, {});
  // The error arrives through the awaited future, and the two checks after it show that a refused
  // store neither gives an id nor counts as stored.
  EXPECT_THROW(await(engine::toFuture(orphan.store(QStringLiteral("x")))), std::logic_error);
  EXPECT_TRUE(orphan.isNew());
  EXPECT_FALSE(orphan.storedOnce());
}

// The real vault, with writes that always fail.
class RefusingWrites : public testing::ForwardingVault {
 public:
  using ForwardingVault::ForwardingVault;
  // The failure comes back in the future instead of being thrown by the call, so store() meets it
  // where it awaits the write. Reading is not overridden here.
  engine::Future<QString> replaceBytes(const QString&, const QByteArray&) override {
    return engine::makeFailedFuture<QString>(std::make_exception_ptr(std::runtime_error("disk full")));
  }
};

TEST_F(TextDocumentTest, AFailedWriteLeavesTheDocumentAsItWas) {
  const QString id = importText(QStringLiteral("plain.txt"), QByteArray("one\ntwo\n"));
  auto refusing = std::make_shared<RefusingWrites>(real.vault);
  TextDocument document(refusing, {.id = id});
  const QString text = await(engine::toFuture(document.read()));
  EXPECT_FALSE(document.encodingLocked());
  EXPECT_THROW(await(engine::toFuture(document.store(QStringLiteral("one\n")))), std::runtime_error);
  EXPECT_EQ(document.itemId(), id);
  EXPECT_EQ(document.savedText(), text);
  EXPECT_FALSE(document.storedOnce());
  // Read through the real vault under the old id, to show that the item itself is unchanged as
  // well as the document's fields.
  EXPECT_EQ(bytesOf(id), QByteArray("one\ntwo\n"));
}

TEST(TextDocumentKinds, TheNameGivesTheKindWhateverItsCase) {
  // Upper-case endings count like lower-case ones, XML is markup without being HTML, and "md" with
  // no dot is a bare name that gives no kind.
  const struct {
    const char* name;
    bool markdown, csv, html, markup;
  } cases[] = {
      {"a.md", true, false, false, false},       {"A.MARKDOWN", true, false, false, false},
      {"t.csv", false, true, false, false},      {"p.HTM", false, false, true, true},
      {"p.html", false, false, true, true},      {"d.xml", false, false, false, true},
      {"notes.txt", false, false, false, false}, {"md", false, false, false, false},
  };
  for (const auto& c : cases) {
    // The vault is null because the kind comes from the name alone; nothing in this loop reads or
    // stores.
    const TextDocument document(nullptr, {.name = QString::fromLatin1(c.name)});
    EXPECT_EQ(document.isMarkdown(), c.markdown) << c.name;
    EXPECT_EQ(document.isCsv(), c.csv) << c.name;
    EXPECT_EQ(document.isHtml(), c.html) << c.name;
    EXPECT_EQ(document.isMarkup(), c.markup) << c.name;
  }
}

TEST(TwoFingerPinchTest, TwoFingersScaleByTheirDistanceAndAThirdOrANewGenerationStopsIt) {
  TwoFingerPinch pinch;
  // Finger 1 moves on to x = 5 before the second one lands, so the starting distance is 100 - 5 =
  // 95, not 100.
  pinch.down(1, {0, 0}, 7, 1.5);
  EXPECT_EQ(pinch.move(1, {5, 0}, 7), std::nullopt) << "one finger only scrolls";
  pinch.down(2, {100, 0}, 7, 1.5);  // 95 apart
  // Finger 2 at 195 is 190 from finger 1, twice the starting distance, so the scale goes from 1.5
  // to 3.0.
  EXPECT_DOUBLE_EQ(*pinch.move(2, {195, 0}, 7), 1.5 * 190 / 95);
  EXPECT_EQ(pinch.move(3, {0, 0}, 7), std::nullopt) << "a finger it does not hold";

  pinch.down(3, {50, 50}, 7, 3.0);
  EXPECT_EQ(pinch.move(2, {300, 0}, 7), std::nullopt) << "three fingers do not zoom";
  pinch.end(3);
  // The 3.0 passed with the third finger does not become a new start: the result still uses 1.5
  // and 95, now with a distance of 300 - 5 = 295.
  EXPECT_DOUBLE_EQ(*pinch.move(2, {300, 0}, 7), 1.5 * 295 / 95) << "once two remain it goes on from where it began";

  EXPECT_EQ(pinch.move(2, {310, 0}, 8), std::nullopt) << "the guard checked the item again";
  // Landing in generation 8 drops fingers 1 and 2, so 4 and 5 form a new pair, 10 apart at scale
  // 1.0; moving to 20 doubles it.
  pinch.down(4, {0, 0}, 8, 1.0);
  pinch.down(5, {10, 0}, 8, 1.0);
  EXPECT_DOUBLE_EQ(*pinch.move(5, {20, 0}, 8), 2.0) << "the old fingers are forgotten";
  pinch.end(4);
  EXPECT_EQ(pinch.move(5, {40, 0}, 8), std::nullopt) << "lifting one ends the pinch";
  pinch.cancel();
  EXPECT_TRUE(pinch.empty());
}

}  // namespace
}  // namespace orlimar
