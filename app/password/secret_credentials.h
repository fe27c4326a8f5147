#pragma once

// The login parts of the entry page: the strength of a password as the
// account card shows it.
//
// Weak: shorter than 8 or below 50 bits; strong: 70 bits or more; fair
// otherwise. The bar fills to bits / 80. Reused: the password's fingerprint
// is among those two or more entries share. In view mode the indicator shows
// only for a weak or reused password. UI thread only.

#include <QSet>
#include <QString>
#include <QWidget>

namespace orlimar {

enum class PasswordStrengthLevel { weak, fair, strong };

struct PasswordStrength {
  PasswordStrengthLevel level = PasswordStrengthLevel::weak;
  double fill = 0;  // 0..1
  bool reused = false;
};

PasswordStrength passwordStrengthOf(const QString& password, const QSet<QString>& reusedFingerprints);
// Whether the indicator shows at all (never for an empty password).
bool passwordStrengthShown(const QString& password, const PasswordStrength& strength, bool editing);

// The bar, the level's label and the reuse warning.
class PasswordStrengthIndicator : public QWidget {
 public:
  explicit PasswordStrengthIndicator(QWidget* parent = nullptr);
  void setStrength(const PasswordStrength& strength);
  const PasswordStrength& strength() const { return strength_; }
  QString labelText() const;

  QSize sizeHint() const override { return QSize(200, 26); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PasswordStrength strength_;
};

}  // namespace orlimar
