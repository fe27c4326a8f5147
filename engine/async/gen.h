#pragma once

// A generation counter for dropping late results:
//
//   const auto token = gen_.next();
//   auto page = co_await load();
//   if (!gen_.isCurrent(token)) co_return;   // a newer request superseded us

#include <cstdint>

namespace orlimar::engine {

class Gen {
 public:
  using Token = std::uint64_t;

  // Starts a new generation; every earlier token stops being current.
  Token next() noexcept { return ++current_; }
  Token current() const noexcept { return current_; }
  bool isCurrent(Token token) const noexcept { return token == current_; }

 private:
  Token current_ = 0;
};

}  // namespace orlimar::engine
