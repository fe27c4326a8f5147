// The few Unicode operations the tokenizer needs, on UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace nla::tokenizer {

enum class NormalForm { nfc, nfd, nfkc, nfkd };

std::string normalizeForm(std::string_view text, NormalForm form);
std::string toLower(std::string_view text);
// Drops combining marks (general category Mn).
std::string stripMarks(std::string_view text);

// One code point at `at` (advanced past it); U+FFFD for a malformed sequence.
char32_t nextCodePoint(std::string_view text, std::size_t& at) noexcept;

bool isWhitespace(char32_t c) noexcept;
bool isPunctuation(char32_t c) noexcept;
bool isWordChar(char32_t c) noexcept;
bool isNumeric(char32_t c) noexcept;

}  // namespace nla::tokenizer
