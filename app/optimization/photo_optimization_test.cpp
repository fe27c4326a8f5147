// Photo optimisation: reason names, the savings rule, the re-check of every
// answer, the size window and the one-at-a-time job queue.
#include <gtest/gtest.h>

#include "engine/platform/scoped_override.h"
#include "support/wait_until.h"
#include "optimization/photo_optimization.h"
#include "vault/testkit/vault_test_support.h"

#include <QCoreApplication>

#include <stdexcept>

namespace orlimar {
namespace {

using engine::Value;
using testing::await;

// Walks the list of reasons, so a reason added to it without a matching name in both directions
// fails here.
TEST(PhotoOptimizationRules, ReasonNamesRoundTripAndUnknownNamesAreRefused) {
  for (PhotoOptimizationReason reason : kPhotoOptimizationReasons) {
    EXPECT_EQ(photoOptimizationReasonFromName(photoOptimizationReasonName(reason)), reason);
  }
  // The enumerator cannot be called protected, a C++ keyword, so its name in replies differs from
  // its name in code.
  EXPECT_EQ(photoOptimizationReasonName(PhotoOptimizationReason::protectedItem), "protected");
  EXPECT_EQ(photoOptimizationReasonFromName("cancelled"), std::nullopt);
  // Names are compared with case: optimized is a reason, Optimized is not.
  EXPECT_EQ(photoOptimizationReasonFromName("Optimized"), std::nullopt);
}

// The saving must reach the larger of five percent, rounded down, and the floor. For 131072 bytes
// five percent is 6553, so 124519 passes and 124520, which saves 6552, does not. For 5000 bytes
// the floor decides: 904 saves 4096 and passes, 905 saves 4095 and fails. A result of 0 bytes is
// refused however much it saves.
TEST(PhotoOptimizationRules, SavingsRuleUsesTheLargerOfFivePercentAndTheFloor) {
  struct Case {
    std::int64_t source, result;
    bool enough;
  } cases[] = {
      {131072, 124519, true}, {131072, 124520, false}, {1000000, 950000, true}, {1000000, 950001, false},
      {1000000, 0, false},    {1000, 1, false},        {5000, 904, true},       {5000, 905, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(savesEnough(c.source, c.result, kPhotoSavingsFloor), c.enough) << c.source << " " << c.result;
  }
}

TEST(PhotoOptimizationRules, DigestFormIsLowerCaseHexOfSixtyFourDigits) {
  const QString digest = photoDigest("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The form is strict: upper case, 63 digits and 65 digits are all refused.
  EXPECT_TRUE(isPhotoDigest(digest));
  EXPECT_FALSE(isPhotoDigest(digest.toUpper()));
  EXPECT_FALSE(isPhotoDigest(digest.left(63)));
  EXPECT_FALSE(isPhotoDigest(digest + "0"));
}

// Case does not matter and only the part after the last dot counts, so e.jpg.zip is refused. A
// bare jpeg without a dot is no extension, while .jpg with nothing before the dot is accepted.
TEST(PhotoOptimizationRules, SupportedNamesGoByTheLastExtension) {
  struct Case {
    const char* name;
    bool supported;
  } cases[] = {{"a.jpg", true}, {"B.JPEG", true},     {"c.HEIC", true}, {"d.png", false},
               {"jpeg", false}, {"e.jpg.zip", false}, {"f.", false},    {".jpg", true}};
  for (const Case& c : cases) EXPECT_EQ(PhotoOptimization::supportsName(c.name), c.supported) << c.name;
  EXPECT_TRUE(PhotoOptimization::portable());
  EXPECT_TRUE(await(PhotoOptimization::available()));
}

TEST(PhotoOptimizationRules, EveryAnswerIsCheckedAgain) {
  // Both digests in the table are of the word source while the bytes are all x, so the rows test
  // the form of the digests and not a match with the bytes.
  const QString good = photoDigest("source");
  // Builds a reply that claims success, so that each row can spoil a single part of it.
  const auto optimized = [&](const Value& bytes, const Value& sourceHash, const Value& resultHash) {
    return Value::map(
        {{"reason", "optimized"}, {"bytes", bytes}, {"sourceHash", sourceHash}, {"resultHash", resultHash}});
  };
  struct Case {
    const char* name;
    Value reply;
    // Size of the source photo, which accept() needs for the savings rule: from 131072 bytes,
    // 124519 is the largest result it takes.
    qsizetype source;
    PhotoOptimizationReason reason;
  } cases[] = {
      {"accepted", optimized(QByteArray(124519, 'x'), good, good), 131072, PhotoOptimizationReason::optimized},
      {"one byte too large", optimized(QByteArray(124520, 'x'), good, good), 131072, PhotoOptimizationReason::failed},
      {"empty bytes", optimized(QByteArray(), good, good), 131072, PhotoOptimizationReason::failed},
      {"bytes as text", optimized(QString("xx"), good, good), 131072, PhotoOptimizationReason::failed},
      {"upper-case digest", optimized(QByteArray(1000, 'x'), good.toUpper(), good), 131072,
       PhotoOptimizationReason::failed},
      {"63 digits", optimized(QByteArray(1000, 'x'), good, good.left(63)), 131072, PhotoOptimizationReason::failed},
      {"missing digest", Value::map({{"reason", "optimized"}, {"bytes", QByteArray(1000, 'x')}}), 131072,
       PhotoOptimizationReason::failed},
      {"no savings with bytes", Value::map({{"reason", "noSavings"}, {"bytes", QByteArray(10, 'x')}}), 131072,
       PhotoOptimizationReason::noSavings},
      {"unknown reason", Value::map({{"reason", "cancelled"}}), 131072, PhotoOptimizationReason::failed},
      {"reason not text", Value::map({{"reason", 3}}), 131072, PhotoOptimizationReason::failed},
      {"not a map", Value("optimized"), 131072, PhotoOptimizationReason::failed},
      {"protected", Value::map({{"reason", "protected"}}), 131072, PhotoOptimizationReason::protectedItem},
  };
  // A claim of success that breaks a rule becomes failed. The other known reasons pass through,
  // but without data: the noSavings row carries bytes and they must be dropped. Bytes and source
  // digest are present exactly when the result is optimized.
  for (const Case& c : cases) {
    const PhotoOptimizationResult result = PhotoOptimization::accept(c.reply, c.source);
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.bytes.has_value(), c.reason == PhotoOptimizationReason::optimized) << c.name;
    EXPECT_EQ(result.sourceHash.has_value(), c.reason == PhotoOptimizationReason::optimized) << c.name;
  }
}

// Replaces the optimiser; each job is held until the test answers it.
struct HeldOptimizer {
  // requests[i] and replies[i] belong to the same job, in the order the jobs were started.
  std::vector<Value> requests;
  std::vector<engine::Promise<Value>> replies;
  PhotoOptimization::Optimizer previous;

  HeldOptimizer() {
    // setOptimizer returns the optimiser it replaces. The new one captures this, so the object
    // must stay in place while it is installed.
    previous = PhotoOptimization::setOptimizer([this](Value request) {
      requests.push_back(std::move(request));
      replies.emplace_back();
      return replies.back().future();
    });
  }
  // The optimiser is shared by the whole process; without putting the old one back, later tests
  // would call into a destroyed object.
  ~HeldOptimizer() { PhotoOptimization::setOptimizer(previous); }
};

// The window runs from 131072 to 25165824 bytes, 128 KiB to 24 MiB, with both ends included.
TEST(PhotoOptimizationQueue, SizeWindowIsCheckedBeforeAnythingIsSent) {
  HeldOptimizer optimizer;
  // One byte below and one byte above the window. No reply is ever set for these, so the awaits
  // end only because the answer comes without the optimiser.
  for (qsizetype size : {qsizetype(131071), qsizetype(25165825)}) {
    EXPECT_EQ(await(PhotoOptimization::optimize(QByteArray(size, 'x'), PhotoQuality::balanced, false)).reason,
              PhotoOptimizationReason::limits);
  }
  EXPECT_TRUE(optimizer.requests.empty());
  auto small = PhotoOptimization::optimize(QByteArray(131072, 'x'), PhotoQuality::compact, true);
  // The request need not have been sent when optimize() returns, so wait for it before indexing
  // requests.
  testsupport::waitUntil([&] { return optimizer.requests.size() == 1; });
  ASSERT_EQ(optimizer.requests.size(), 1u);
  // The whole map is compared, so an extra or missing key fails too. Compact travels as the number
  // 2.
  EXPECT_EQ(
      optimizer.requests[0],
      Value::map(
          {{"bytes", QByteArray(131072, 'x')}, {"quality", 2}, {"allowCameraExtras", true}, {"maxPixels", 12600000}}));
  optimizer.replies[0].setValue(Value::map({{"reason", "quality"}}));
  EXPECT_EQ(await(small).reason, PhotoOptimizationReason::quality);
  // The largest size still allowed; it must reach the optimiser as the second request.
  auto large = PhotoOptimization::optimize(QByteArray(25165824, 'x'), PhotoQuality::quality, false);
  testsupport::waitUntil([&] { return optimizer.requests.size() == 2; });
  ASSERT_EQ(optimizer.requests.size(), 2u);
  optimizer.replies[1].setValue(Value::map({{"reason", "noSavings"}}));
  EXPECT_EQ(await(large).reason, PhotoOptimizationReason::noSavings);
}

TEST(PhotoOptimizationQueue, JobsRunOneAtATimeInCallOrderAndAFailureDoesNotBlock) {
  HeldOptimizer optimizer;
  std::vector<engine::Future<PhotoOptimizationResult>> results;
  // All three jobs are queued before any is answered. Each photo is filled with its own letter, so
  // that a request can be traced back to its call.
  for (char c : {'a', 'b', 'c'}) {
    results.push_back(PhotoOptimization::optimize(QByteArray(200000, c), PhotoQuality::balanced, false));
  }
  const auto firstByte = [&](size_t i) { return optimizer.requests[i]["bytes"].toBytes().at(0); };
  testsupport::waitUntil([&] { return optimizer.requests.size() == 1; });
  // Gives a second job the chance to start; without this the size check could pass merely because
  // it ran too early.
  testsupport::drainEvents();
  ASSERT_EQ(optimizer.requests.size(), 1u);  // the others wait
  EXPECT_EQ(firstByte(0), 'a');
  // An exception from the optimiser must end this job as failed and still let the next one start.
  optimizer.replies[0].setException(std::runtime_error("worker died"));
  testsupport::waitUntil([&] { return optimizer.requests.size() == 2; });
  ASSERT_EQ(optimizer.requests.size(), 2u);
  EXPECT_EQ(firstByte(1), 'b');
  EXPECT_EQ(await(results[0]).reason, PhotoOptimizationReason::failed);
  // The third job has not been sent yet, so its result must still be open although the first is
  // done.
  EXPECT_FALSE(results[2].isFinished());
  optimizer.replies[1].setValue(Value::map({{"reason", "metadata"}}));
  testsupport::waitUntil([&] { return optimizer.requests.size() == 3; });
  ASSERT_EQ(optimizer.requests.size(), 3u);
  EXPECT_EQ(firstByte(2), 'c');
  optimizer.replies[2].setValue(Value::map({{"reason", "limits"}}));
  // The two differing reasons show that each answer went to the call it belongs to.
  EXPECT_EQ(await(results[1]).reason, PhotoOptimizationReason::metadata);
  EXPECT_EQ(await(results[2]).reason, PhotoOptimizationReason::limits);
}

}  // namespace
}  // namespace orlimar
