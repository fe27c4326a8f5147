#pragma once

// Text from a document's bytes, for the editor, previews and thumbnails.
//
// A document is UTF-8 unless its bytes begin with a byte order mark: EF BB BF
// (UTF-8), FF FE 00 00 / 00 00 FE FF (UTF-32 LE / BE) or FF FE / FE FF
// (UTF-16 LE / BE). The mark is not part of the text. Decoding never fails:
// a malformed sequence reads as U+FFFD and is reported.
//
//   const TextEncodingMark mark = textEncodingOf(bytes);
//   bool wellFormed = true;
//   const QString text = decodeText(QByteArrayView(bytes).sliced(mark.length), mark.encoding, &wellFormed);
//   // a well-formed text encodes back to the same bytes:
//   encodeText(text, mark.encoding) == QByteArrayView(bytes).sliced(mark.length)

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace orlimar {

enum class TextEncoding { utf8, utf16le, utf16be, utf32le, utf32be };

struct TextEncodingMark {
  TextEncoding encoding = TextEncoding::utf8;
  qsizetype length = 0;  // bytes of the byte order mark; 0: none
  bool operator==(const TextEncodingMark&) const = default;
};

// The encoding the bytes' byte order mark names; UTF-8 without a mark.
TextEncodingMark textEncodingOf(QByteArrayView bytes);
// Bytes per code unit: 1, 2 or 4.
int textCodeUnitSize(TextEncoding encoding);

// `bytes` (after the mark) as text. Malformed sequences become U+FFFD and
// clear *wellFormed: in UTF-8 as QString::fromUtf8 replaces them (a U+FEFF
// at the start is kept as a character), in UTF-16 an unpaired surrogate or
// a cut last unit, in UTF-32 a surrogate, a value past U+10FFFF or a cut
// last unit.
QString decodeText(QByteArrayView bytes, TextEncoding encoding, bool* wellFormed = nullptr);
// The text in encoding, without a mark; a lone surrogate is written as U+FFFD.
QByteArray encodeText(QStringView text, TextEncoding encoding);

// A document's bytes (or their start) as the previews show them: decoded by
// the byte order mark, the mark left out; UTF-8 as decodeUtf8Lossy reads it.
QString decodeDocumentText(QByteArrayView bytes);

// `bytes` decoded as UTF-8, each malformed sequence (a stray continuation
// byte, a cut sequence, an overlong form, a surrogate, a code point past
// U+10FFFF) replaced by one U+FFFD: the longest prefix of a well-formed
// sequence counts as one. A byte order mark is kept as U+FEFF.
QString decodeUtf8Lossy(QByteArrayView bytes);

}  // namespace orlimar
