#include "password/smart_login.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

namespace orlimar {
namespace {

TEST(SmartLogin, RecognisesPastedLogins) {
  struct Case {
    const char16_t* text;
    SmartLogin expected;  // password, totp, url, username
  };
  const Case cases[] = {
      // Labels in English and Chinese, "=" and the full-width colon; trailing
      // punctuation leaves a labelled address.
      {u"Site: https://forgeport.dev/login).\nUser = wren\n密码：h1dd3n\n2FA: JBSWY3DPEHPK3PXP",
       {"h1dd3n", "JBSWY3DPEHPK3PXP", "https://forgeport.dev/login", "wren"}},
      {u"网址：forgeport.dev，\r\n账号：wren\r密钥：s3cret", {"s3cret", "", "forgeport.dev", "wren"}},
      // A bare domain, an e-mail line and one more line.
      {u"forgeport.dev\nwren@mail.example\nh1dd3n", {"h1dd3n", "", "forgeport.dev", "wren@mail.example"}},
      // Two plain lines: user name, then password.
      {u"wren\nh1dd3n", {"h1dd3n", "", "", "wren"}},
      // One plain line alone says nothing.
      {u"h1dd3n", {}},
      // "user name" normalises to "user-name", which is no label.
      {u"User Name: wren\nPassword: pw", {"pw", "", "", ""}},
      // The second password line is an unlabelled line.
      {u"Password: first\nPassword: second\nlogin: wren", {"first", "", "", "wren"}},
      // An otpauth line is the key, never a user name or password.
      {u"otpauth://totp/x?secret=JBSWY3DP\nwren\nh1dd3n", {"h1dd3n", "otpauth://totp/x?secret=JBSWY3DP", "", "wren"}},
      // An address anywhere in the text; its line is not a candidate.
      {u"see https://www.forgeport.dev/a, then\nwren\nh1dd3n", {"h1dd3n", "", "https://www.forgeport.dev/a", "wren"}},
      // An e-mail address of the address's own domain is still the user name.
      {u"forgeport.dev\nwren@forgeport.dev\nh1dd3n", {"h1dd3n", "", "forgeport.dev", "wren@forgeport.dev"}},
      {u"Website: https://forgeport.dev\nwren@forgeport.dev\nh1dd3n",
       {"h1dd3n", "", "https://forgeport.dev", "wren@forgeport.dev"}},
      // A labelled user name removes its repeat from the candidates.
      {u"user: wren\nwren\nh1dd3n", {"h1dd3n", "", "", "wren"}},
      {u"", {}},
      {u"   \n\n  ", {}},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf16(c.text);
    EXPECT_EQ(parseSmartLogin(text), c.expected) << text.toStdString();
  }
}

}  // namespace
}  // namespace orlimar
