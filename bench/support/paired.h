#pragma once

// Paired runs: every benchmark that sets a figure of ours beside a reference
// runs the two in turn (ours, reference, ours, reference …), so a load that
// comes and goes on the machine falls on both sides of a pair alike. Each pair
// gives one ratio (ours over reference); a benchmark reports the min, median
// and max of those ratios, never a ratio of unpaired figures.
//
// CPU is always counted for every thread of the process (getrusage
// RUSAGE_SELF), and for a child process from its own wait4 rusage.
//
// Result lines: each figure ends in exactly one line on standard output
//
//   RESULT <figure> | <ours> | <reference> | <ratio min/median/max> | <target> | <met>
//
// <ours> and <reference> are the medians of the paired runs with their unit,
// the ratio is ours over reference of each pair, <target> reads "ratio <= X"
// (so a smaller ratio is always better) or "-" for a figure without one, and
// <met> is "yes" or "no" by the median ratio ("-" without a target). A figure
// with an absolute limit and no reference has "-" as reference and ratio and
// "<= X ms" as target, met by its median. A '|'
// within a field is printed as '/'. scripts/bench gathers these lines into one table.
//
// Plain C++ (no Qt), so the native core's benchmarks can use it too.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace orlimar::bench {

// Min, median and max of a set of values; the median of an even count is the
// mean of the middle two. All zero for none.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

inline double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// User plus system seconds of every thread of this process so far.
inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// One timed run: wall seconds and CPU seconds (every thread, or the child's).
struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Times fn in this process.
inline Sample timed(const std::function<void()>& fn) {
  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  fn();
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = processCpuSeconds() - cpu;
  return s;
}

// Runs a program (looked up on PATH) to its end with standard output and
// error sent to /dev/null unless keepOutput; its wall time and the CPU its
// wait4 rusage gives (that process and the children it waited for). Nothing
// when it cannot start or does not exit with 0.
inline std::optional<Sample> runChild(const std::vector<std::string>& argv, bool keepOutput = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!keepOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid) return std::nullopt;
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = seconds(u.ru_utime) + seconds(u.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return s;
}

// The runs of one figure, pair by pair.
struct Pairs {
  std::vector<Sample> ours, reference;

  // Ours over reference of each pair, by wall time or by CPU.
  std::vector<double> ratios(bool cpu = false) const {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(ours.size(), reference.size()); ++i) {
      const double a = cpu ? ours[i].cpu : ours[i].wall, b = cpu ? reference[i].cpu : reference[i].wall;
      r.push_back(b > 0 ? a / b : 0);
    }
    return r;
  }
  Spread oursWall() const { return pick(ours, false); }
  Spread oursCpu() const { return pick(ours, true); }
  Spread referenceWall() const { return pick(reference, false); }
  Spread referenceCpu() const { return pick(reference, true); }

 private:
  static Spread pick(const std::vector<Sample>& s, bool cpu) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(cpu ? x.cpu : x.wall);
    return spread(v);
  }
};

// Runs ours and the reference in turn, `rounds` pairs; `between` (if any)
// runs after each of the two to reset state and is not timed.
inline Pairs paired(int rounds, const std::function<Sample()>& ours, const std::function<Sample()>& reference,
                    const std::function<void()>& between = {}) {
  Pairs p;
  for (int i = 0; i < rounds; ++i) {
    p.ours.push_back(ours());
    if (between) between();
    p.reference.push_back(reference());
    if (between) between();
  }
  return p;
}

// As paired(), for two pieces of work timed in this process.
inline Pairs pairedInProcess(int rounds, const std::function<void()>& ours, const std::function<void()>& reference,
                             const std::function<void()>& between = {}) {
  return paired(
      rounds, [&] { return timed(ours); }, [&] { return timed(reference); }, between);
}

inline std::string format(const char* fmt, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// A field of a result line: any '|' in it becomes '/'.
inline std::string field(std::string text) {
  std::replace(text.begin(), text.end(), '|', '/');
  return text;
}

// Prints the result line of a figure. limit <= 0 means it has no target.
inline void printResult(const std::string& figure, const std::string& ours, const std::string& reference,
                        const std::vector<double>& ratios, double limit) {
  const Spread r = spread(ratios);
  const bool hasTarget = limit > 0 && !ratios.empty();
  std::printf("RESULT %s | %s | %s | %.2f/%.2f/%.2f | %s | %s\n", field(figure).c_str(), field(ours).c_str(),
              field(reference).c_str(), r.min, r.median, r.max,
              limit > 0 ? ("ratio <= " + format("%.2f", limit)).c_str() : "-",
              !hasTarget          ? "-"
              : r.median <= limit ? "yes"
                                  : "no");
  std::fflush(stdout);
}

// A duration for a result line: milliseconds under a second, else seconds.
inline std::string duration(double seconds) {
  return seconds < 1 ? format("%.2f ms", seconds * 1000) : format("%.3f s", seconds);
}

// The result line of a wall-time figure: the medians, ratios of the pairs.
inline void printWallResult(const std::string& figure, const Pairs& p, double limit) {
  printResult(figure, duration(p.oursWall().median), duration(p.referenceWall().median), p.ratios(), limit);
}

// The result line of a CPU figure: medians in CPU seconds, ratios of the pairs.
inline void printCpuResult(const std::string& figure, const Pairs& p, double limit) {
  printResult(figure, format("%.2f cpu-s", p.oursCpu().median), format("%.2f cpu-s", p.referenceCpu().median),
              p.ratios(true), limit);
}

// The result line of a figure without a reference: the median of `seconds`
// in milliseconds against an absolute limit (none when limitMs <= 0); the
// reference and ratio fields read "-".
inline void printAbsoluteResult(const std::string& figure, const std::vector<double>& seconds, double limitMs) {
  const double ms = spread(seconds).median * 1000;
  std::printf("RESULT %s | %.1f ms | - | - | %s | %s\n", field(figure).c_str(), ms,
              limitMs > 0 ? ("<= " + format("%g", limitMs) + " ms").c_str() : "-",
              limitMs <= 0 || seconds.empty() ? "-"
              : ms <= limitMs                 ? "yes"
                                              : "no");
  std::fflush(stdout);
}

// The result line of a figure whose target is the reference plus a margin
// (e.g. the password KDF plus 400 ms), by wall time or by CPU: the medians,
// the ratios of the pairs, and "met" by the median over the pairs of ours
// minus reference.
inline void printMarginResult(const std::string& figure, const Pairs& p, double marginSeconds, bool cpu = false) {
  std::vector<double> over;
  for (std::size_t i = 0; i < std::min(p.ours.size(), p.reference.size()); ++i)
    over.push_back(cpu ? p.ours[i].cpu - p.reference[i].cpu : p.ours[i].wall - p.reference[i].wall);
  const Spread r = spread(p.ratios(cpu));
  const std::string ours = cpu ? format("%.2f cpu-s", p.oursCpu().median) : duration(p.oursWall().median);
  const std::string reference =
      cpu ? format("%.2f cpu-s", p.referenceCpu().median) : duration(p.referenceWall().median);
  std::printf("RESULT %s | %s | %s | %.2f/%.2f/%.2f | <= reference + %.0f ms%s | %s (median %+.0f ms)\n",
              field(figure).c_str(), ours.c_str(), reference.c_str(), r.min, r.median, r.max, marginSeconds * 1000,
              cpu ? " CPU" : "", spread(over).median <= marginSeconds ? "yes" : "no", spread(over).median * 1000);
  std::fflush(stdout);
}

// The number of pairs: the first argument when it is a positive number,
// else the environment variable, else the default.
inline int roundsFrom(int argc, char** argv, const char* envName, int fallback) {
  if (argc > 1 && std::atoi(argv[1]) > 0) return std::atoi(argv[1]);
  if (const char* v = std::getenv(envName); v && std::atoi(v) > 0) return std::atoi(v);
  return fallback;
}

}  // namespace orlimar::bench
