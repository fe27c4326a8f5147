#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// Hex needs nothing of its own: QByteArray::toHex and QByteArray::fromHex.

namespace orlimar::engine {

// The text in `bytes`, or nothing when they are not well-formed UTF-8: an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or cut
// sequence. A byte order mark at the start is dropped, like QString::fromUtf8
// does.
std::optional<QString> decodeUtf8(QByteArrayView bytes);

}  // namespace orlimar::engine
