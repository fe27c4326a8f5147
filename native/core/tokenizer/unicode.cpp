/*
 * Normalises, lower-cases and filters UTF-8 text and classifies single code points, mostly through
 * ICU. Normalising and lower-casing convert the whole string to ICU's UTF-16 form and back, while
 * mark stripping walks the original bytes with the hand-written decoder. The functions keep no
 * state between calls.
 */
#include "tokenizer/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tokenizer/tokenizer.h"

namespace nla::tokenizer {

namespace {

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string normalizeForm(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  // n is still null here if form held a value outside the enumerators. The instance belongs to ICU
  // and must not be deleted.
  if (U_FAILURE(status) || !n) throw TokenizerError("Unicode normalisation is not available");
  const icu::UnicodeString out = n->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) throw TokenizerError("Unicode normalisation failed");
  return toUtf8(out);
}

std::string toLower(std::string_view text) {
  icu::UnicodeString s = fromUtf8(text);
  // The root locale keeps the result independent of the device's language: under Turkish rules "I"
  // would become a dotless i.
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

std::string stripMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const char32_t c = nextCodePoint(text, at);
    // The source bytes are copied, not re-encoded, so a malformed byte, decoded as U+FFFD, passes
    // through unchanged. An accent inside a precomposed letter stays unless the text was
    // decomposed first.
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.append(text.substr(from, at - from));
  }
  return out;
}

// Requires at < text.size(), since the lead byte is read unchecked. The bytes E2 82 AC give 0x2,
// then 0x82, then 0x20AC, and at moves by 3.
char32_t nextCodePoint(std::string_view text, std::size_t& at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || at + len > text.size()) {
    ++at;
    return 0xfffd;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xc0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh by
      // the next call.
      ++at;
      return 0xfffd;
    }
    c = (c << 6) | (b & 0x3f);
  }
  at += len;
  return c;
}

bool isWhitespace(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isPunctuation(char32_t c) noexcept {
  // ASCII symbols such as "$", "+" and "~" count as punctuation here, although Unicode classes
  // them as symbols and u_ispunct would reject them.
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
  return u_ispunct(static_cast<UChar32>(c));
}

bool isWordChar(char32_t c) noexcept {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Wider than the digits isWordChar accepts: "½" (other number) is numeric but not a word
// character.
bool isNumeric(char32_t c) noexcept {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace nla::tokenizer
