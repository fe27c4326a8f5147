// The password generator: the sets in use, every set present, the length
// bounds and an even spread over the pool.
#include "password/password_generator.h"

#include <gtest/gtest.h>

#include <map>

namespace orlimar {
namespace {

TEST(PasswordGenerator, SetsAndLength) {
  struct Case {
    PasswordOptions options;
    QString pool;
    int length;
  };
  const QString readableLower = QStringLiteral("abcdefghijkmnpqrstuvwxyz");
  const QString allFull =
      QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{};:,.?");
  const Case cases[] = {
      {{.length = 16, .upper = false, .digits = false, .symbols = false, .readable = true}, readableLower, 16},
      {{.length = 4, .upper = true, .digits = true, .symbols = true, .readable = false}, allFull, 4},
      {{.length = 2, .upper = true, .digits = true, .symbols = true, .readable = false}, allFull, 4},
      {{.length = 500, .upper = true, .digits = true, .symbols = false, .readable = true},
       readableLower + QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
       128},
      {{.length = -7, .upper = false, .digits = true, .symbols = true, .readable = true},
       readableLower + QStringLiteral("23456789!@#$%^&*()-_=+[]{};:,.?"),
       4},
  };
  for (const Case& c : cases) {
    const std::vector<QString> sets = passwordCharacterSets(c.options);
    for (int round = 0; round < 200; ++round) {
      const QString password = generatePassword(c.options);
      SCOPED_TRACE(password.toStdString());
      ASSERT_EQ(password.size(), c.length);
      for (const QChar ch : password) ASSERT_TRUE(c.pool.contains(ch));
      for (const QString& set : sets) {
        int inSet = 0;
        for (const QChar ch : password) inSet += set.contains(ch) ? 1 : 0;
        ASSERT_GE(inSet, 1) << set.toStdString();
        // At the shortest length with four sets there is room for one of each only.
        if (c.length == 4 && sets.size() == 4) ASSERT_EQ(inSet, 1);
      }
    }
  }
}

TEST(PasswordGenerator, SpreadsEvenlyOverThePool) {
  // 24 letters, 128 characters a password: 400 passwords give about 2133 of
  // each letter (standard deviation about 45); a biased draw, such as a
  // modulo of a byte over 24, moves some counts by several hundred.
  const PasswordOptions options{.length = 128, .upper = false, .digits = false, .symbols = false, .readable = true};
  std::map<QChar, int> counts;
  for (int round = 0; round < 400; ++round)
    for (const QChar ch : generatePassword(options)) ++counts[ch];
  ASSERT_EQ(counts.size(), 24u);
  const double expected = 400.0 * 128 / 24;
  for (const auto& [ch, count] : counts) EXPECT_NEAR(count, expected, 300) << QString(ch).toStdString();
  // Positions are shuffled: the first character is not always from one set.
  const PasswordOptions mixed{.length = 4, .upper = true, .digits = true, .symbols = true, .readable = false};
  std::map<int, int> firstSet;
  const std::vector<QString> sets = passwordCharacterSets(mixed);
  for (int round = 0; round < 400; ++round) {
    const QChar first = generatePassword(mixed).front();
    for (size_t s = 0; s < sets.size(); ++s)
      if (sets[s].contains(first)) ++firstSet[static_cast<int>(s)];
  }
  for (int s = 0; s < 4; ++s) EXPECT_GT(firstSet[s], 50) << s;
}

}  // namespace
}  // namespace orlimar
