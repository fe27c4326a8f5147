// Replays the fuzzer's seed corpus through the decoder in every test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Hands each regular file in the corpus directory, unchanged, to the fuzz entry point defined
// elsewhere.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(BridgeFuzzCorpus, EverySeedDecodesOrFailsCleanly) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(NLA_FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rejected input also returns 0, so a bad seed shows up as another exception or a crash.
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  // Without this minimum, an empty directory would pass with nothing decoded.
  EXPECT_GE(seeds, 8u);
}

}  // namespace
