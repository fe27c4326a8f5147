#pragma once

// Text for previews and thumbnails: bytes decoded as UTF-8 that never fail.

#include <QByteArrayView>
#include <QString>

namespace orlimar {

// `bytes` decoded as UTF-8, each malformed sequence (a stray continuation
// byte, a cut sequence, an overlong form, a surrogate, a code point past
// U+10FFFF) replaced by one U+FFFD: the longest prefix of a well-formed
// sequence counts as one. A byte order mark is kept as U+FEFF.
QString decodeUtf8Lossy(QByteArrayView bytes);

}  // namespace orlimar
