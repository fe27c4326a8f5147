#include "engine/platform/memory_pressure.h"

#include "engine/testkit/fake_clock.h"
#include "engine/ui/image_cache.h"

#include <gtest/gtest.h>

namespace orlimar::engine {
namespace {

TEST(MemoryWatch, WithoutAPressureTriggerTheResidentSizeCrossingTheBudgetReportsOnce) {
  FakeClock clock;
  qint64 resident = 100;
  const MemoryProbes probes{QStringLiteral("/nonexistent/pressure/memory"),
                            [&]() -> std::optional<qint64> { return resident; }};
  MemoryWatch watch([] { return qint64(1000); }, clock, probes);
  ASSERT_FALSE(watch.usesPressureTrigger());
  int reports = 0;
  QObject::connect(&watch, &MemoryWatch::pressure, [&] { ++reports; });

  const struct Step {
    qint64 resident;
    int reports;
  } steps[] = {
      {900, 0},   // under the budget
      {1200, 1},  // over it: reported
      {1500, 1},  // still over: not again
      {950, 1},   // back under, but not by a tenth
      {1100, 1},  // so no new report
      {800, 1},   // well under: armed again
      {1001, 2},  // over: reported again
  };
  for (const Step& step : steps) {
    resident = step.resident;
    clock.advance(MemoryWatch::kResidentPoll);
    EXPECT_EQ(reports, step.reports) << "resident " << step.resident;
  }
}

TEST(MemoryWatch, ReadsTheProcessResidentSize) {
  const auto resident = processResidentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 1024 * 1024);
}

// One watch for the application: a second start keeps the first, the budget
// follows the image cache and the reservations of the parts open now, and
// a size over it reaches every listener of the source.
TEST(MemoryPressure, OneWatchWhoseBudgetFollowsTheReservations) {
  FakeClock clock;
  FakeClock other;
  std::optional<qint64> resident;
  MemoryPressure& source = MemoryPressure::instance();
  ScopedMemoryWatch running(clock, {QStringLiteral("/nonexistent/pressure/memory"), [&] { return resident; }});
  MemoryWatch* watch = source.watch();
  ASSERT_NE(watch, nullptr);
  source.start(other);
  EXPECT_EQ(source.watch(), watch) << "started twice";

  const qint64 base = ImageCache::instance().maxBytes() + MemoryPressure::kProcessAllowance;
  EXPECT_EQ(source.budget(), base);
  int reports = 0;
  QObject::connect(&source, &MemoryPressure::pressure, watch, [&] { ++reports; });
  {
    const MemoryPressure::Reservation viewer = source.reserve(1000);
    EXPECT_EQ(source.budget(), base + 1000);
    resident = base + 500;  // within the budget while the reservation holds
    clock.advance(MemoryWatch::kResidentPoll);
    other.advance(MemoryWatch::kResidentPoll);
    EXPECT_EQ(reports, 0);
  }
  EXPECT_EQ(source.budget(), base);
  clock.advance(MemoryWatch::kResidentPoll);
  EXPECT_EQ(reports, 1) << "over the budget once the reservation ended";
  source.report();
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace orlimar::engine
