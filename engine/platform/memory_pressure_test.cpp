#include "engine/platform/memory_pressure.h"

#include "engine/testkit/fake_clock.h"
#include "engine/ui/image_cache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orlimar::engine {
namespace {

TEST(MemoryWatch, WithoutAPressureTriggerTheResidentSizeCrossingTheBudgetReportsOnce) {
  FakeClock clock;
  qint64 resident = 100;
  const MemoryProbes probes{QStringLiteral("/nonexistent/pressure/memory"),
                            [&]() -> std::optional<qint64> { return resident; },
                            [] { return std::optional<qint64>(); }};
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

// Another process making the machine stall is no pressure; what counts is
// what this program holds against what the system still has.
TEST(MemoryWatch, AvailableMemoryBelowWhatTheProgramHoldsReportsOnceAnEpisode) {
  FakeClock clock;
  constexpr qint64 MiB = 1024 * 1024;
  qint64 resident = 400 * MiB;
  std::optional<qint64> available = 8000 * MiB;
  const MemoryProbes probes{QString(), [&]() -> std::optional<qint64> { return resident; },
                            [&]() { return available; }};
  MemoryWatch watch([] { return qint64(1000) * MiB; }, clock, probes);
  ASSERT_FALSE(watch.usesPressureTrigger());
  int reports = 0;
  QObject::connect(&watch, &MemoryWatch::pressure, [&] { ++reports; });

  const struct Step {
    qint64 residentMiB;
    std::optional<qint64> availableMiB;
    int reports;
  } steps[] = {
      {400, 8000, 0},                           // a busy machine with memory to spare
      {400, 500, 0},                            // less to spare, still more than the program holds
      {400, 390, 1},                            // less than it holds: reported
      {400, 100, 1},                            // the same episode, however often it is sampled
      {400, 550, 1},                            // better, but not yet by half again
      {400, std::nullopt, 1},                   // unknown: the resident size alone decides
      {400, 700, 1},                            // well clear: the episode ends
      {100, 200, 2},                            // below the floor however little it holds
      {100, 8000, 2},         {1200, 8000, 3},  // over the budget with plenty available
  };
  for (const Step& step : steps) {
    resident = step.residentMiB * MiB;
    available = step.availableMiB ? std::optional<qint64>(*step.availableMiB * MiB) : std::nullopt;
    clock.advance(MemoryWatch::kResidentPoll);
    EXPECT_EQ(reports, step.reports) << "resident " << step.residentMiB << " available "
                                     << step.availableMiB.value_or(-1);
  }
}

// The trigger is armed only on the process's own group below the root; the
// machine-wide file, where any other process's stall shows, never.
TEST(MemoryWatch, TheTriggerFileIsThatOfTheProcessOwnCgroup) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = dir.filePath(QStringLiteral("cgroup"));
  ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/app.slice/orlimar.scope")));
  QFile pressure(root + QStringLiteral("/app.slice/orlimar.scope/memory.pressure"));
  ASSERT_TRUE(pressure.open(QIODevice::WriteOnly));
  pressure.close();
  const auto pathFor = [&](const QByteArray& membership) {
    QFile file(dir.filePath(QStringLiteral("membership")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(membership);
    file.close();
    return ownCgroupPressurePath(file.fileName(), root);
  };
  EXPECT_EQ(pathFor("12:memory:/x\n0::/app.slice/orlimar.scope\n"), pressure.fileName());
  EXPECT_EQ(pathFor("0::/\n"), QString()) << "the root group is the whole machine";
  EXPECT_EQ(pathFor("0::/app.slice/other.scope\n"), QString()) << "no such file";
  EXPECT_EQ(pathFor("4:memory:/app.slice\n"), QString()) << "no unified hierarchy";
  EXPECT_EQ(pathFor("0::/app.slice/../../etc\n"), QString());
  EXPECT_EQ(ownCgroupPressurePath(dir.filePath(QStringLiteral("missing")), root), QString());
}

TEST(MemoryWatch, ReadsTheProcessResidentSize) {
  const auto resident = processResidentBytes();
  ASSERT_TRUE(resident.has_value());
  EXPECT_GT(*resident, 1024 * 1024);
  const auto available = systemAvailableBytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0);
}

// One watch for the application: a second start keeps the first, the budget
// follows the image cache and the reservations of the parts open now, and
// a size over it reaches every listener of the source.
TEST(MemoryPressure, OneWatchWhoseBudgetFollowsTheReservations) {
  FakeClock clock;
  FakeClock other;
  std::optional<qint64> resident;
  MemoryPressure& source = MemoryPressure::instance();
  ScopedMemoryWatch running(clock, {QStringLiteral("/nonexistent/pressure/memory"), [&] { return resident; },
                                    [] { return std::optional<qint64>(); }});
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
