// The entry's model driven with no widget: loading, the dirty state, the
// required fields, writing and renaming, the silent save, the reveal.

#include "engine/testkit/fake_clock.h"
#include "password/secret_model.h"
#include "security/app_lifecycle.h"
#include "password/testkit/secret_vault.h"
#include "vault/testkit/vault_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace orlimar {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::RealVault;
using testsupport::waitUntil;

// A page that only records what the model asks of it.
struct RecordingModelView : SecretModelView {
  // Counts requests to redraw, so a test compares it with an earlier value rather than with a
  // fixed number.
  int changes = 0;
  int loads = 0;
  int written = 0;
  int saved = 0;
  // The answer of secretMayAct(). Tests turn it off to stand for a page that is covered or an
  // application in the background.
  bool mayAct = true;
  std::vector<SecretText> missing;
  QStringList stored;

  void secretChanged() override { ++changes; }
  bool secretMayAct() const override { return mayAct; }
  void secretLoaded() override { ++loads; }
  void secretMissing(const SecretText& text) override { missing.push_back(text); }
  void secretStored(const QString& id) override { stored << id; }
  void secretWritten() override { ++written; }
  void secretSaved() override { ++saved; }
};

// Equal arguments give equal records, so one call serves both as the content to store and as the
// value expected back. The model has no accessor for tags; the one set here shows through
// currentData() that a load carries them along.
SecretData mailLogin(const QString& username, const QString& secret) {
  SecretData data;
  data.url = QStringLiteral("https://mail.example");
  data.accounts.push_back({username, secret, QString(), QString()});
  data.tags = {QStringLiteral("work")};
  return data;
}

// Holds the vault, the view and the notice count of one test; gtest builds a new fixture for each
// test. A model keeps a reference to the view, so tests hold it in a local, which goes before
// these members do.
class SecretModelTest : public ::testing::Test {
 protected:
  QString store(const QString& name, const QByteArray& bytes) { return testing::storeSecret(real, name, bytes); }
  SecretData readBack(const QString& id) { return testing::readSecretBack(real, id); }
  QString nameOf(const QString& id) { return testing::rootItemName(real, id); }
  // Replaces the caller's onChanged with the fixture's counter, loads, and waits for the load to
  // end. The end may be a failure, so callers check loadFailed() themselves. A model starts out as
  // loading, so the wait cannot be met before the load has run.
  std::unique_ptr<SecretModel> open(SecretModelOptions options) {
    options.onChanged = [this] { ++changes; };
    auto model = std::make_unique<SecretModel>(real.vault, std::move(options), view);
    model->load();
    // A fatal gtest assertion returns without a value, which a function that answers a model
    // cannot do, hence EXPECT.
    EXPECT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    return model;
  }

  RealVault real;
  RecordingModelView view;
  // Counts onChanged calls, that is writes and renames; view.changes counts redraws.
  int changes = 0;
};

TEST_F(SecretModelTest, LoadedEntryIsCleanUntilItsTitleOrRecordDiffer) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(mailLogin("ann", "hunter2-Secret")));
  auto model = open({.id = id, .title = QStringLiteral("Mail")});
  ASSERT_FALSE(model->loadFailed());
  EXPECT_EQ(view.loads, 1);
  EXPECT_EQ(model->kind(), QStringLiteral("login"));
  ASSERT_EQ(model->credentials().size(), 1u);
  EXPECT_EQ(*model->credentials().front()->username, QStringLiteral("ann"));
  EXPECT_EQ(*model->urlText(), QStringLiteral("https://mail.example"));
  // Compares whole records, so the tag and the empty members must come back unchanged too.
  EXPECT_EQ(model->currentData(), mailLogin("ann", "hunter2-Secret"));
  EXPECT_FALSE(model->isDirty());

  // The rows run in order on one model and build on each other: "title back" undoes "other title",
  // and the spaces around the web address are still there when the user name changes. A row moved
  // elsewhere may need another expected value.
  const struct {
    const char* what;
    std::function<void()> change;
    bool dirty;
  } cases[] = {
      {"title with spaces around", [&] { *model->titleText() = QStringLiteral("  Mail "); }, false},
      {"other title", [&] { *model->titleText() = QStringLiteral("Mail (work)"); }, true},
      {"title back", [&] { *model->titleText() = QStringLiteral("Mail"); }, false},
      {"web address with spaces", [&] { *model->urlText() = QStringLiteral(" https://mail.example "); }, false},
      {"user name", [&] { *model->credentials().front()->username = QStringLiteral("anna"); }, true},
      {"user name back", [&] { *model->credentials().front()->username = QStringLiteral("ann"); }, false},
      {"one-time key with spaces", [&] { *model->credentials().front()->totp = QStringLiteral("  "); }, false},
      {"note", [&] { *model->noteText() = QStringLiteral("x"); }, true},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(model->isDirty(), c.dirty) << c.what;
  }
  EXPECT_TRUE(model->ownsText(model->credentials().front()->password));
  EXPECT_TRUE(model->ownsPassword(model->credentials().front()->password));
  EXPECT_FALSE(model->ownsPassword(model->credentials().front()->username));
  EXPECT_FALSE(model->ownsText(model->titleText()));
  // The new string is empty, just like the account's note, yet it is not owned: fields are told
  // apart by their text object, not by their content.
  EXPECT_FALSE(model->ownsText(std::make_shared<QString>()));
}

TEST_F(SecretModelTest, SaveStopsAtTheFirstEmptyRequiredFieldThenWritesAndRenames) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(mailLogin("ann", "hunter2-Secret")));
  auto model = open({.id = id, .title = QStringLiteral("Mail")});
  EXPECT_FALSE(await(model->save())) << "not in edit mode";
  model->startEditing();
  ASSERT_TRUE(model->isEditing());
  // The shared pointer keeps pointing at the account in the form, so the test can correct the same
  // field after the refused save.
  const auto cred = model->credentials().front();
  *cred->password = QStringLiteral(" ");
  *model->titleText() = QStringLiteral(" Mail (work) ");

  // The password is a single space, which counts as empty. The title is filled, so the password is
  // the first required field to be reported.
  EXPECT_FALSE(await(model->save()));
  ASSERT_EQ(view.missing.size(), 1u);
  EXPECT_EQ(view.missing.front(), cred->password);
  EXPECT_TRUE(model->showMissing());
  EXPECT_TRUE(model->isEditing());
  // The old id still opens the old password, so the save stopped before it wrote anything.
  EXPECT_EQ(readBack(id).accounts.front().secret, QStringLiteral("hunter2-Secret"));
  EXPECT_EQ(view.written, 0);

  view.mayAct = false;
  EXPECT_FALSE(await(model->save())) << "the page may not act";
  view.mayAct = true;

  *cred->password = QStringLiteral("correct-Horse-7");
  ASSERT_TRUE(await(model->save()));
  EXPECT_NE(model->itemId(), id) << "a write gives the item a new id";
  // One id for one write: the rename that follows in the same save is not reported through
  // secretStored().
  EXPECT_EQ(view.stored, QStringList{model->itemId()});
  EXPECT_EQ(readBack(model->itemId()).accounts.front().secret, QStringLiteral("correct-Horse-7"));
  // The title was typed with a space on both sides; the item name is built from the trimmed text.
  EXPECT_EQ(nameOf(model->itemId()), QStringLiteral("Mail (work).pvsecret"));
  EXPECT_EQ(model->storedTitle(), QStringLiteral("Mail (work)"));
  EXPECT_EQ(view.written, 1);
  EXPECT_EQ(view.saved, 1);
  EXPECT_EQ(changes, 1) << "one notice for the write and the rename";
  EXPECT_FALSE(model->isEditing());
  EXPECT_FALSE(model->showMissing());
  EXPECT_FALSE(model->isDirty());

  // A title alone renames without writing the record again.
  model->startEditing();
  // Kept to show that a rename leaves the id alone, unlike a write.
  const QString written = model->itemId();
  *model->titleText() = QStringLiteral("Post");
  ASSERT_TRUE(await(model->save()));
  EXPECT_EQ(model->itemId(), written);
  EXPECT_EQ(nameOf(written), QStringLiteral("Post.pvsecret"));
  // Still the one id of the first save, as no record was written this time; the notice count below
  // does rise, from 1 to 2.
  EXPECT_EQ(view.stored.size(), 1);
  EXPECT_EQ(changes, 2);
}

TEST_F(SecretModelTest, GoingToTheBackgroundSavesSilentlyAndStaysInEditMode) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(mailLogin("ann", "hunter2-Secret")));
  auto model = open({.id = id, .title = QStringLiteral("Mail")});
  model->lifecycleChanged(AppLifecycleState::paused);
  EXPECT_EQ(view.stored.size(), 0) << "nothing to save outside edit mode";

  model->startEditing();
  *model->credentials().front()->username = QString();  // required, yet saved silently
  view.mayAct = false;                                  // the application is in the background
  model->lifecycleChanged(AppLifecycleState::hidden);
  // secretStored() is called while the save is still running, so its count alone is not enough:
  // the checks below need the finished save as well.
  ASSERT_TRUE(waitUntil([&] { return view.stored.size() == 1 && !model->isSaving(); }));
  // Read through the model's id, because the write replaced the one the test started with.
  EXPECT_EQ(readBack(model->itemId()).accounts.front().username, QString());
  EXPECT_TRUE(model->isEditing());
  EXPECT_TRUE(view.missing.empty());
  // secretSaved() belongs to saves the user asked for, so the silent one leaves the count at zero.
  EXPECT_EQ(view.saved, 0);
  EXPECT_FALSE(model->isDirty());
}

TEST_F(SecretModelTest, NewEntriesCompleteTheirSchemaAndAreCreatedWithTheTrimmedTitle) {
  SecretData card;
  card.kind = QStringLiteral("card");
  QString createdTitle;
  SecretData createdRecord;
  // The callback writes to the two locals above by reference; they are declared before the model
  // and so outlive it.
  auto model = open({.title = QString(),
                     .editOnOpen = true,
                     .onCreate =
                         [&](const QString& title, const SecretData& record) {
                           createdTitle = title;
                           createdRecord = record;
                           return real.vault->importBytes(QString(), title + QStringLiteral(".pvsecret"),
                                                          encodeSecretData(record), 0, INT_MIN, INT_MIN, 6);
                         },
                     .draft = card});
  EXPECT_TRUE(model->isNew());
  EXPECT_TRUE(model->isEditing()) << "a new entry opens in edit mode";
  EXPECT_TRUE(model->isRevealed());
  ASSERT_EQ(model->customFields().size(), 5u) << "number, holder, expiry, CVV, PIN";
  EXPECT_TRUE(model->customFields()[0]->secret);
  EXPECT_FALSE(model->customFields()[1]->secret);
  EXPECT_EQ(model->customFields()[3]->label, QStringLiteral("CVV"));

  // The title first, then the first three card fields.
  EXPECT_EQ(model->firstMissingField(), model->titleText());
  *model->titleText() = QStringLiteral(" Visa ");
  EXPECT_EQ(model->firstMissingField(), model->customFields()[0]->value);
  // Fills number, holder and expiry, the rows at 0, 1 and 2; the last two stay empty on purpose.
  for (int i = 0; i < 3; ++i) *model->customFields()[i]->value = QStringLiteral("1");
  EXPECT_EQ(model->firstMissingField(), std::nullopt) << "CVV and PIN may stay empty";

  ASSERT_TRUE(await(model->save()));
  EXPECT_EQ(createdTitle, QStringLiteral("Visa"));
  // The empty CVV and PIN rows are handed over as well, so the record has five fields and not
  // three.
  EXPECT_EQ(createdRecord.fields.size(), 5u);
  // The id answered by onCreate is now the model's own, which ends its life as a new entry.
  EXPECT_FALSE(model->isNew());
  EXPECT_EQ(model->storedTitle(), QStringLiteral("Visa"));
  EXPECT_EQ(nameOf(model->itemId()), QStringLiteral("Visa.pvsecret"));

  // A card that has fields keeps them and gets only the three required ones.
  SecretData partial;
  partial.kind = QStringLiteral("card");
  // The existing field counts as one of the three required ones, so two are added: 1 + 2 = 3.
  partial.fields = {{QStringLiteral("Number"), QStringLiteral("4111"), true}};
  auto other = open({.draft = partial});
  ASSERT_EQ(other->customFields().size(), 3u);
  EXPECT_EQ(other->customFields()[0]->label, QStringLiteral("Number"));

  SecretData note;
  note.kind = QStringLiteral("note");
  // The title is given, so the first empty required field is the note text and not the title.
  auto noteModel = open({.title = QStringLiteral("Plan"), .draft = note});
  EXPECT_EQ(noteModel->firstMissingField(), noteModel->noteText()) << "a note needs its content";
  EXPECT_TRUE(noteModel->credentials().empty());
}

TEST_F(SecretModelTest, UnreadableBytesFailTheLoadAndARetryReadsAgain) {
  // The bytes FF and FE never occur in well-formed UTF-8, so decodeSecretBytes() answers nothing
  // although the rest looks like a record.
  const QString id = store(QStringLiteral("Bad.pvsecret"), QByteArray("{\"v\":5,\"url\":\"\xff\xfe\"}"));
  auto model = open({.id = id, .title = QStringLiteral("Bad")});
  EXPECT_TRUE(model->loadFailed());
  // The vault delivered the bytes; it is their text that cannot be read, so this is a failure but
  // not damage.
  EXPECT_FALSE(model->loadDamaged());
  EXPECT_FALSE(model->settled());
  EXPECT_EQ(view.loads, 0);
  model->startEditing();
  EXPECT_FALSE(await(model->save())) << "a failed load saves nothing";

  // isLoading() is already false before the retry, so the wait below also asks for two more
  // redraws to show that the second load went through its states.
  const int before = view.changes;
  model->load();
  EXPECT_TRUE(waitUntil([&] { return !model->isLoading() && view.changes >= before + 2; }));
  EXPECT_TRUE(model->loadFailed());
}

TEST_F(SecretModelTest, RevealLastsItsPeriodAndMaskHidesEveryRow) {
  const QString id = store(QStringLiteral("Mail.pvsecret"), encodeSecretData(mailLogin("ann", "hunter2-Secret")));
  auto model = open({.id = id, .title = QStringLiteral("Mail")});
  // Installed after the load, so the load's wait does not depend on a clock that moves only when
  // told to.
  engine::FakeClock clock;
  engine::ScopedClock scoped{clock};
  EXPECT_FALSE(model->isRevealed());
  const int revision = model->revealRevision();

  model->reveal(30s);
  EXPECT_TRUE(model->isRevealed());
  // Reveals one row by hand, to see that mask() clears the flags of the rows and not just the
  // model's own.
  model->credentials().front()->revealed = true;
  clock.advance(29s);
  EXPECT_TRUE(model->isRevealed());
  // 29 s + 1 s reaches exactly 30 s, and the period ends at that moment, not after it.
  clock.advance(1s);
  EXPECT_FALSE(model->isRevealed());
  EXPECT_FALSE(model->credentials().front()->revealed);
  EXPECT_EQ(model->revealRevision(), revision + 1);

  // Every reveal starts the period again; a mask ends it at once.
  model->reveal(30s);
  clock.advance(20s);
  model->reveal(30s);
  // 40 s after the first reveal but 20 s after the second, so the entry is still shown only
  // because the period began again.
  clock.advance(20s);
  EXPECT_TRUE(model->isRevealed());
  model->mask();
  EXPECT_FALSE(model->isRevealed());
  // mask() also drops the running timer, so it cannot fire later and mask a newer reveal early.
  EXPECT_EQ(clock.pendingTimers(), 0);
}

}  // namespace
}  // namespace orlimar
