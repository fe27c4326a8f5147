// The entry page's small parts: how a field looks in each page state, the
// strength levels, and the one-time code tile on the fake clock.

#include "engine/testkit/fake_clock.h"
#include "l10n/locale_scope.h"
#include "password/password_strength.h"
#include "password/secret_credentials.h"
#include "password/secret_form.h"
#include "password/totp_tile.h"
#include "shell/feedback/feedback_buttons.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTimeZone>

namespace orlimar {
namespace {

using namespace std::chrono_literals;

// Checks three small parts of the entry page, from the simplest to the one that runs on time.
// secretFieldLook and passwordStrengthOf give their answers straight from their arguments, so
// tables of inputs and expected results cover them. TotpTile depends on the clock, so its tests
// share a fixture with a fake one. They first set the wall time with at(), then build and show the
// tile, and finally advance the clock and compare the tile with what the key gives for that
// second.
TEST(SecretFieldLookTest, MaskingFollowsModeRevealAndTheRowToggle) {
  struct Case {
    const char* what;
    bool secret, editing, mayReveal, obscure;
    int maxLines;
    bool dots, locked, readOnly, selectable;
    int lines;
  };
  // After the name come the five arguments, secret to maxLines, then the five expected results,
  // dots to lines. Reading the second row: a secret in view mode on a revealed page, with its own
  // toggle still on, shows dots, yet its text may be selected because mayReveal is true.
  const Case cases[] = {
      {"view, hidden secret", true, false, false, true, 1, true, false, true, false, 1},
      {"view, revealed page, row still concealed", true, false, true, true, 1, true, false, true, true, 1},
      {"view, revealed page and row", true, false, true, false, 1, false, false, true, true, 1},
      {"edit, reveal period over: locked dots", true, true, false, true, 1, true, true, true, false, 1},
      {"edit, revealed: clear and editable whatever the toggle", true, true, true, true, 1, false, false, false, true,
       1},
      {"view, multi-line secret shows one line of dots", true, false, false, false, 4, true, false, true, false, 1},
      {"edit, note starts with three lines", false, true, false, false, 14, false, false, false, true, 3},
      {"view, note shows all its lines", false, false, false, false, 14, false, false, true, true, 14},
      {"edit, plain field never locked", false, true, false, false, 1, false, false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SecretFieldLook look = secretFieldLook(c.secret, c.editing, c.mayReveal, c.obscure, c.maxLines, false);
    EXPECT_EQ(look.dots, c.dots);
    EXPECT_EQ(look.locked, c.locked);
    EXPECT_EQ(look.readOnly, c.readOnly);
    EXPECT_EQ(look.selectable, c.selectable);
    EXPECT_EQ(look.lines, c.lines);
  }
  // The last argument alone differs between these two calls, so it decides the typeface even for a
  // plain field.
  EXPECT_TRUE(secretFieldLook(false, false, false, false, 1, true).monospace);
  EXPECT_FALSE(secretFieldLook(false, false, false, false, 1, false).monospace);
}

TEST(PasswordStrengthTest, LevelsFillAndReuse) {
  struct Case {
    QString password;
    PasswordStrengthLevel level;
  };
  // The bits are length times log2 of the alphabet: ten lower-case letters give 10 * 4.70 = 47,
  // still weak, and twelve give 56.4, already fair.
  const Case cases[] = {
      {QStringLiteral("A1!b2@C"), PasswordStrengthLevel::weak},            // 7 long: weak whatever its mix
      {QStringLiteral("abcdefghij"), PasswordStrengthLevel::weak},         // 47 bits
      {QStringLiteral("abcdefghijkl"), PasswordStrengthLevel::fair},       // 56 bits
      {QStringLiteral("abcdefghijklmno"), PasswordStrengthLevel::strong},  // 70.5 bits
      {QStringLiteral("Tr0ub4dor&3xyz!"), PasswordStrengthLevel::strong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.toStdString());
    const PasswordStrength strength = passwordStrengthOf(c.password, {});
    EXPECT_EQ(strength.level, c.level);
    // The bar is full at 80 bits, so 47 bits fill about 0.59 of it; the clamp keeps longer
    // passwords at 1.
    EXPECT_DOUBLE_EQ(strength.fill, std::clamp(passwordEntropyBits(c.password) / 80.0, 0.0, 1.0));
    EXPECT_FALSE(strength.reused);
  }

  const QString shared = QStringLiteral("abcdefghijklmno");
  // Reuse is found by fingerprint: the password's own fingerprint in the list is enough to mark
  // it.
  const PasswordStrength reused = passwordStrengthOf(shared, {passwordFingerprint(shared)});
  EXPECT_TRUE(reused.reused);
  // View mode shows only weak or reused passwords; edit mode every non-empty one.
  EXPECT_TRUE(passwordStrengthShown(shared, reused, false));
  // Strong and not reused, so view mode has nothing to warn about.
  EXPECT_FALSE(passwordStrengthShown(shared, passwordStrengthOf(shared, {}), false));
  EXPECT_TRUE(passwordStrengthShown(shared, passwordStrengthOf(shared, {}), true));
  EXPECT_TRUE(passwordStrengthShown(QStringLiteral("abc"), passwordStrengthOf(QStringLiteral("abc"), {}), false));
  EXPECT_FALSE(passwordStrengthShown(QString(), passwordStrengthOf(QString(), {}), true));
}

// The clock is declared before the scope that installs it, so the scope is gone before the clock
// is destroyed. The locale is fixed to English because a test compares a tooltip word for word.
class TotpTileTest : public ::testing::Test {
 protected:
  void at(qint64 seconds) { clock.setWallTime(QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc())); }
  // Reads the label's text, which can differ from tile.code() by the grouping space.
  static QString shown(const TotpTile& tile) { return tile.findChild<QLabel*>(QStringLiteral("totpCodeText"))->text(); }

  engine::FakeClock clock;
  engine::ScopedClock scoped{clock};
  LocaleScope locale{QStringList{QStringLiteral("en")}};
};

// The RFC 6238 SHA-1 secret "12345678901234567890".
const QString kRfcKey = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

TEST_F(TotpTileTest, NewPeriodShowsTheNewCodeWithAFullRing) {
  // Second 59 is the last of the period from 30 to 59, so 30 - 59 % 30 leaves 1 second.
  at(59);
  const auto key = TotpKey::tryParse(QStringLiteral("otpauth://totp/x?secret=%1&digits=8").arg(kRfcKey));
  ASSERT_TRUE(key);
  TotpTile tile(*key, {});
  tile.show();
  EXPECT_EQ(shown(tile), QStringLiteral("94287082"));  // RFC 6238, T = 59; 8 digits: no space
  EXPECT_EQ(tile.remaining(), 1);
  EXPECT_TRUE(tile.ticking());

  clock.advance(1s);
  EXPECT_EQ(tile.code(), key->codeAt(60));
  EXPECT_NE(tile.code(), QStringLiteral("94287082"));
  EXPECT_EQ(tile.remaining(), 30);
}

TEST_F(TotpTileTest, SixtySecondPeriodCountsDownFromSixtyAndSixDigitsAreGrouped) {
  // 1200 is 20 * 60, the first second of a period, so the countdown starts at the full 60.
  at(1200);
  const auto key = TotpKey::tryParse(QStringLiteral("otpauth://totp/x?secret=%1&period=60").arg(kRfcKey));
  ASSERT_TRUE(key);
  TotpTile tile(*key, {});
  tile.show();
  EXPECT_EQ(tile.remaining(), 60);
  EXPECT_EQ(shown(tile), formatOtp(key->codeAt(1200)));
  // Six digits and one separator make seven characters.
  EXPECT_EQ(shown(tile).size(), 7);
  clock.advance(59s);
  EXPECT_EQ(tile.remaining(), 1);
  EXPECT_EQ(tile.code(), key->codeAt(1200));  // still the same period
}

TEST_F(TotpTileTest, HiddenTileDoesNotTickAndIsCurrentOnceShownAgain) {
  at(0);
  const auto key = TotpKey::tryParse(kRfcKey);
  ASSERT_TRUE(key);
  TotpTile tile(*key, {});
  tile.show();
  tile.hide();
  EXPECT_FALSE(tile.ticking());
  // The hidden tile keeps the 30 it last worked out. Showing it again computes afresh: 45 is 15
  // seconds into the second period, which leaves 15.
  clock.advance(45s);
  EXPECT_EQ(tile.remaining(), 30);  // nothing ran while covered
  tile.show();
  EXPECT_TRUE(tile.ticking());
  EXPECT_EQ(tile.remaining(), 15);
  EXPECT_EQ(tile.code(), key->codeAt(45));
}

TEST_F(TotpTileTest, CopyButtonRunsTheOwnersCopy) {
  at(0);
  int copies = 0;
  // The counter is captured by reference and is declared before the tile, so it outlives the
  // callback.
  TotpTile tile(*TotpKey::tryParse(kRfcKey), [&] { ++copies; });
  EXPECT_EQ(tile.copyButton()->toolTip(), QStringLiteral("Copy · One-time code"));
  tile.copyButton()->click();
  EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace orlimar
