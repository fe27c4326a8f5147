// How fast, and within how much memory, the PDF compression session answers
// documents whose structure claims far more than their bytes hold (page
// trees naming one page millions of times, trees too deep or looping,
// streams that inflate to gigabytes). Each is opened five times; the figures
// are the median wall time of an open (target: under a second) and the
// largest growth of the resident peak over one open (target: 512 MiB), read
// from VmHWM after resetting it through /proc/self/clear_refs.
//   build/bin/nla_pdf_limits_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../support/paired.h"
#include "hostile_pdfs.h"
#include "pdf/pdf_session.h"

namespace {

long statusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace orlimar::bench;
  const int rounds = roundsFrom(argc, argv, "NLA_BENCH_ROUNDS", 5);
  for (const nla::pdf::HostilePdf& c : nla::pdf::hostilePdfs()) {
    if (c.status == nla::pdf::Status::ready) continue;
    const std::vector<std::uint8_t> bytes(c.pdf.begin(), c.pdf.end());
    std::vector<double> seconds;
    long peakGrowthKib = 0;
    bool answered = true;
    for (int i = 0; i < rounds; ++i) {
      std::vector<std::uint8_t> copy = bytes;
      resetPeak();
      const long before = statusKib("VmRSS:");
      nla::pdf::Status status{};
      seconds.push_back(timed([&] { status = nla::pdf::PdfSession(std::move(copy)).status(); }).wall);
      peakGrowthKib = std::max(peakGrowthKib, statusKib("VmHWM:") - before);
      answered = answered && status == c.status;
    }
    const std::string name = std::string(c.name) + " (" + std::to_string(bytes.size() >> 10) + " KiB)";
    if (!answered) std::printf("%s: the session did not answer as it must\n", name.c_str());
    printAbsoluteResult("PDF refused: " + name, seconds, 1000);
    const double mib = double(peakGrowthKib) / 1024;
    std::printf("RESULT PDF refused, peak memory growth: %s | %.1f MiB | - | - | <= 512 MiB | %s\n", name.c_str(), mib,
                mib <= 512 ? "yes" : "no");
  }
  return 0;
}
