/*
 * Sorts pasted login text into address, user name, password and two-factor key in passes that go
 * from sure to guessed. Labelled lines are taken first, and what they leave goes to a list of
 * unlabelled lines. The address is then searched for, and lines that are addresses or otpauth keys
 * are kept out of the candidates. User name and password are guessed last from the candidates
 * still left, so the order of the passes matters.
 */
#include "password/smart_login.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace orlimar {
namespace {

const QRegularExpression& labelledLine() {
  static const QRegularExpression re(QStringLiteral(u"^\\s*([^:=：]{1,32})\\s*[:=：]\\s*(.+?)\\s*$"));
  return re;
}

const QRegularExpression& separatorRuns() {
  static const QRegularExpression re(QStringLiteral("[\\s_-]+"));
  return re;
}

const QRegularExpression& trailingPunctuation() {
  static const QRegularExpression re(QStringLiteral(u"[),.;，。；]+$"));
  return re;
}

const QRegularExpression& urlPattern() {
  static const QRegularExpression re(QStringLiteral(u"(?:(?:https?|ftp)://|www\\.)[^\\s<>\"'，。；]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& domainPattern() {
  static const QRegularExpression re(
      QStringLiteral("^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,}(?:[/:?#][^\\s]*)?$"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& emailPattern() {
  static const QRegularExpression re(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Compares exactly, so the label must have gone through normalisedLabel: "Two_Factor" becomes
// "two-factor" and is found.
bool hasLabel(const QString& label, std::initializer_list<const char16_t*> labels) {
  for (const char16_t* candidate : labels) {
    if (label == QStringView(candidate)) return true;
  }
  return false;
}

bool isUrlLabel(const QString& l) {
  return hasLabel(l, {u"url", u"uri", u"website", u"site", u"web", u"link", u"网址", u"网站", u"链接"});
}
bool isUsernameLabel(const QString& l) {
  return hasLabel(l, {u"username", u"user", u"login", u"account", u"email", u"e-mail", u"账号", u"账户", u"用户名",
                      u"用户", u"邮箱", u"邮件"});
}
bool isPasswordLabel(const QString& l) {
  return hasLabel(l, {u"password", u"pass", u"passwd", u"pwd", u"secret", u"密码", u"口令", u"密钥"});
}
bool isTotpLabel(const QString& l) {
  return hasLabel(l, {u"totp", u"otp", u"2fa", u"two-factor", u"authenticator", u"验证码密钥", u"两步验证", u"双重验证",
                      u"动态口令"});
}

QString normalisedLabel(const QString& label) {
  QString out = label.trimmed().toLower();
  out.replace(separatorRuns(), QStringLiteral("-"));
  return out;
}

QString cleanUrl(const QString& text) {
  QString out = text.trimmed();
  out.remove(trailingPunctuation());
  return out;
}

bool looksLikeUrl(const QString& line) {
  return urlPattern().match(line).hasMatch() || domainPattern().match(line.trimmed()).hasMatch();
}

bool isEmail(const QString& line) { return emailPattern().match(line).hasMatch(); }

// Also true for a longer line around the address, such as "see forgeport.dev now" for the address
// "forgeport.dev".
bool sameUrl(const QString& line, const QString& url) {
  const QString cleaned = cleanUrl(line);
  return cleaned == url || cleaned.contains(url);
}

bool isOtpauth(const QString& line) { return line.toLower().startsWith(QStringLiteral("otpauth://")); }

}  // namespace

SmartLogin parseSmartLogin(const QString& text) {
  QString unified = text;
  unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  unified.replace(u'\r', u'\n');

  SmartLogin out;
  bool usernameByLabel = false;
  QStringList unlabelled;
  for (const QString& raw : unified.split(u'\n')) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    const QRegularExpressionMatch m = labelledLine().match(line);
    if (m.hasMatch()) {
      const QString label = normalisedLabel(m.captured(1));
      const QString value = m.captured(2).trimmed();
      if (isUrlLabel(label) && out.url.isEmpty()) {
        out.url = cleanUrl(value);
        continue;
      }
      if (isUsernameLabel(label) && out.username.isEmpty()) {
        out.username = value;
        usernameByLabel = true;
        continue;
      }
      if (isPasswordLabel(label) && out.password.isEmpty()) {
        out.password = value;
        continue;
      }
      if (isTotpLabel(label) && out.totp.isEmpty()) {
        out.totp = value;
        continue;
      }
    }
    // Reached by lines without a known label and by repeats: the first value for a field wins, and
    // a second "user:" line lands here whole.
    unlabelled.append(line);
  }

  if (out.url.isEmpty()) {
    const QRegularExpressionMatch m = urlPattern().match(unified);
    if (m.hasMatch()) out.url = cleanUrl(m.captured(0));
  }
  if (out.url.isEmpty()) {
    for (const QString& line : unlabelled) {
      if (domainPattern().match(line.trimmed()).hasMatch()) {
        out.url = cleanUrl(line);
        break;
      }
    }
  }

  // An e-mail address stays a candidate even when it holds the address's
  // domain: it is the likeliest user name.
  QStringList candidates;
  for (const QString& line : unlabelled) {
    if (isOtpauth(line)) continue;
    if (!isEmail(line)) {
      if (looksLikeUrl(line)) continue;
      if (!out.url.isEmpty() && sameUrl(line, out.url)) continue;
    }
    candidates.append(line);
  }

  if (out.totp.isEmpty()) {
    for (const QString& line : unlabelled) {
      if (isOtpauth(line)) {
        out.totp = line;
        break;
      }
    }
  }

  // A user name repeated on a line of its own is removed, or it could be taken for the password
  // below.
  if (usernameByLabel) {
    candidates.removeOne(out.username);
  } else {
    qsizetype email = -1;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
      if (isEmail(candidates[i])) {
        email = i;
        break;
      }
    }
    if (email >= 0) {
      out.username = candidates.takeAt(email);
    } else if (candidates.size() == 2) {
      out.username = candidates.takeFirst();
    }
  }

  if (out.password.isEmpty() && !out.username.isEmpty() && candidates.size() == 1) out.password = candidates.first();
  return out;
}

}  // namespace orlimar
