#pragma once

// Where derivative work spends its time: wall time summed per kind of
// derivative and per stage since the last reset, process-wide. Cheap enough
// to stay on; the import benchmark prints it.

#include <array>
#include <chrono>
#include <cstdint>

namespace orlimar {

enum class DerivativeKind { thumbnail, preview };
inline constexpr int kDerivativeKinds = 2;

enum class DerivativeStage {
  read,    // reading and decrypting the item
  decode,  // decoding at derivative size, scaling and colour handling
  encode,  // straightening the pixels and encoding the WebP
  write,   // storing the WebP in the vault
  pause,   // the pauses between jobs and chunks that keep the UI responsive
};
inline constexpr int kDerivativeStages = 5;

struct DerivativeTimes {
  std::array<std::array<int64_t, kDerivativeStages>, kDerivativeKinds> nanoseconds{};
  std::array<std::array<int64_t, kDerivativeStages>, kDerivativeKinds> count{};
};

void noteDerivativeTime(DerivativeKind kind, DerivativeStage stage, std::chrono::nanoseconds spent);
DerivativeTimes derivativeTimes();
void resetDerivativeTimes();

// Notes the time from its construction to stop(), or to its end when it was
// not stopped.
class DerivativeStageTimer {
 public:
  DerivativeStageTimer(DerivativeKind kind, DerivativeStage stage)
      : kind_(kind), stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~DerivativeStageTimer() { stop(); }
  DerivativeStageTimer(const DerivativeStageTimer&) = delete;
  DerivativeStageTimer& operator=(const DerivativeStageTimer&) = delete;

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    noteDerivativeTime(kind_, stage_, std::chrono::steady_clock::now() - start_);
  }

 private:
  DerivativeKind kind_;
  DerivativeStage stage_;
  std::chrono::steady_clock::time_point start_;
  bool stopped_ = false;
};

}  // namespace orlimar
