// The viewer tests never see the memory state of the machine they run on: a
// privileged test process could arm the kernel's pressure trigger on the
// machine's own pressure file, and a busy machine would then trim pages in
// the middle of a test. A test that wants memory pressure raises it through
// engine::memoryPressureHooks() itself.

#include "engine/platform/memory_pressure.h"

#include <gtest/gtest.h>

#include <optional>

namespace orlimar {
namespace {

class MachineMemoryHidden final : public ::testing::Environment {
 public:
  void SetUp() override {
    engine::memoryPressureHooks().pressurePath = QStringLiteral("/nonexistent/pressure/memory");
    engine::memoryPressureHooks().residentBytes = [] { return std::optional<qint64>(); };
  }
};

[[maybe_unused]] ::testing::Environment* const kMachineMemoryHidden =
    ::testing::AddGlobalTestEnvironment(new MachineMemoryHidden);

}  // namespace
}  // namespace orlimar
