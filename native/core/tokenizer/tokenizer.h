// The text tokenizer of the visual search's text model, built from a JSON
// tokenizer description (the format of the "tokenizers" library files):
// added and special tokens, normaliser, pre-tokeniser, a BPE model with merges
// and byte fallback, the post-processor template, then the file's truncation
// and padding. The description is untrusted input: sizes, nesting and ids are
// bounded, and anything outside the supported subset is refused rather than
// guessed at.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace nla::tokenizer {

// A description that cannot be used, or a text that cannot be tokenized.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tokenizer {
 public:
  static constexpr std::size_t kMaxDescriptionBytes = 64u << 20;
  static constexpr std::size_t kMaxTextBytes = 64u << 10;

  // Parses the description. Throws TokenizerError on unreadable or
  // unsupported content.
  static Tokenizer fromJson(std::span<const std::uint8_t> bytes);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The complete model input for `text` (valid UTF-8): special tokens,
  // truncation and padding applied as the description says.
  std::vector<std::int32_t> encode(std::string_view text) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nla::tokenizer
