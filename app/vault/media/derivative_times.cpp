/*
 * Adds up time and sample counts in one process-wide table by kind and stage, which can be copied
 * out or set to zero. Each counter is atomic by itself, but the table is not: a copy or reset made
 * while work goes on may catch a sample's time without its count.
 */
#include "vault/media/derivative_times.h"

#include <atomic>

namespace orlimar {

namespace {

struct Ledger {
  std::array<std::array<std::atomic<int64_t>, kDerivativeStages>, kDerivativeKinds> nanoseconds{};
  std::array<std::array<std::atomic<int64_t>, kDerivativeStages>, kDerivativeKinds> count{};
};

Ledger& ledger() {
  // Built on first use, which C++ makes safe across threads; all counters start at zero.
  static Ledger instance;
  return instance;
}

}  // namespace

void noteDerivativeTime(DerivativeKind kind, DerivativeStage stage, std::chrono::nanoseconds spent) {
  Ledger& l = ledger();
  l.nanoseconds[size_t(kind)][size_t(stage)].fetch_add(spent.count(), std::memory_order_relaxed);
  l.count[size_t(kind)][size_t(stage)].fetch_add(1, std::memory_order_relaxed);
}

DerivativeTimes derivativeTimes() {
  Ledger& l = ledger();
  DerivativeTimes out;
  for (size_t k = 0; k < size_t(kDerivativeKinds); ++k)
    for (size_t s = 0; s < size_t(kDerivativeStages); ++s) {
      out.nanoseconds[k][s] = l.nanoseconds[k][s].load(std::memory_order_relaxed);
      out.count[k][s] = l.count[k][s].load(std::memory_order_relaxed);
    }
  return out;
}

void resetDerivativeTimes() {
  Ledger& l = ledger();
  for (size_t k = 0; k < size_t(kDerivativeKinds); ++k)
    for (size_t s = 0; s < size_t(kDerivativeStages); ++s) {
      l.nanoseconds[k][s].store(0, std::memory_order_relaxed);
      l.count[k][s].store(0, std::memory_order_relaxed);
    }
}

}  // namespace orlimar
