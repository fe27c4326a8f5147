// The visual index, tokenizer and PDF session calls through the bridge:
// requests encoded as App encodes them, replies read back as App reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "nla_bridge_gen.h"
#include "nla_exports.h"
#include "object_handlers.h"

namespace {

using namespace nla::bridge;
using Bytes = std::vector<uint8_t>;

std::mutex gMutex;
// Replies by port. Each call gets a port of its own, so the length of a list is the number of
// replies that call produced.
std::map<int64_t, std::vector<Bytes>> gReplies;

// Stands in for App's port. The bytes are copied because the message points into a buffer that the
// sender frees once the post returns. Answering true means the port counts as open.
bool post(int64_t port, void* message) {
  auto* m = static_cast<NlaMessage*>(message);
  std::lock_guard lock(gMutex);
  gReplies[port].emplace_back(m->data, m->data + m->len);
  return true;
}

class ObjectBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installObjectHandlers(handlers());
    Runtime::setPost(&post);
  }

  // Runs the request on the test's own thread, without the pool, so the reply is already stored
  // when runRequest returns. The lock is taken only after that, since post() locks the same
  // non-recursive mutex and would deadlock.
  static Bytes call(int32_t id, const WireWriter& request) {
    static std::atomic<int64_t> nextPort{7000};
    const int64_t port = nextPort++;
    runRequest(id, port, request.data().data(), request.data().size());
    std::lock_guard lock(gMutex);
    EXPECT_EQ(gReplies[port].size(), 1u);
    return gReplies[port].empty() ? Bytes{} : gReplies[port].front();
  }

  template<class T>
  static T value(const Bytes& reply) {
    // The first byte is the action, 0 for success. at() throws on an empty reply, so a lost reply
    // fails the test instead of reading out of bounds.
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    return Codec<T>::read(r);
  }

  static std::string error(const Bytes& reply) {
    EXPECT_EQ(reply.at(0), 1);
    WireReader r(reply.data() + 1, reply.size() - 1);
    return r.string();
  }

  // The id of an owned handle in a reply; App now holds one reference.
  static uint64_t owned(const Bytes& reply) {
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    // Same order as replyOwned writes it: action byte, u64 id, i32 external size.
    const uint64_t id = r.u64();
    EXPECT_GE(r.i32(), 0);
    return id;
  }

  // A call with `id` as its borrowed receiver, as App sends it, then the arguments.
  static Bytes callOn(int32_t function, HandleKind kind, uint64_t id,
                      const std::function<void(WireWriter&)>& args = {}) {
    // This reference is for the call alone and comes on top of the one owned() returned, which the
    // test drops itself at its end.
    HandleRegistry::instance().increment(kind, id);
    WireWriter w;
    w.u64(id);
    if (args) args(w);
    return call(function, w);
  }
};

// A 768-long vector with a 1 at i and, if given, at j. The default j of 768 lies past the end and
// means no second 1. With two ones the length is the square root of 2, so the vector is not
// normalised.
std::vector<float> axis(std::size_t i, std::size_t j = 768) {
  std::vector<float> v(768, 0.0f);
  v[i] = 1;
  if (j < 768) v[j] = 1;
  return v;
}

TEST_F(ObjectBridgeTest, VisualIndexCalls) {
  WireWriter make;
  make.u32(1024);
  make.u32(768);
  const uint64_t index = owned(call(fn::visualIndexNew, make));

  const std::pair<std::string, std::vector<float>> entries[] = {{"a", axis(0)}, {"b", axis(1)}, {"c", axis(0, 1)}};
  for (const auto& [id, v] : entries) {
    EXPECT_EQ(callOn(fn::visualIndexUpsert, kVisualIndex, index,
                     [&](WireWriter& w) {
                       w.string(id);
                       Codec<std::vector<float>>::write(w, v);
                     }),
              Bytes{0});
  }
  // One float short of the index's 768. The reply has to be an error that names the expected
  // length, and "d" must not turn up in the ids checked below.
  const Bytes wrong = callOn(fn::visualIndexUpsert, kVisualIndex, index, [](WireWriter& w) {
    w.string("d");
    Codec<std::vector<float>>::write(w, std::vector<float>(767, 1.0f));
  });
  EXPECT_NE(error(wrong).find("expected 768"), std::string::npos);

  // Searches along axis 0 with "b" excluded and no include list. The limit of 200 is above the
  // number of entries, so only the exclusion shortens the result to two hits.
  const auto hits = value<std::vector<SearchHit>>(callOn(fn::visualIndexSearch, kVisualIndex, index, [](WireWriter& w) {
    Codec<std::vector<float>>::write(w, axis(0));
    w.u32(200);
    Codec<std::vector<std::string>>::write(w, {"b"});
    Codec<std::optional<std::vector<std::string>>>::write(w, std::nullopt);
  }));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6f);
  EXPECT_EQ(hits[1].id, "c");
  // "c" has ones on axes 0 and 1, so its cosine with axis 0 is 1 / sqrt(2), about 0.7071. The
  // stored vector was not normalised, so a plain dot product would give 1 here.
  EXPECT_NEAR(hits[1].score, 0.70710678f, 1e-3f);

  const auto bytes = value<Bytes>(callOn(fn::visualIndexSerialize, kVisualIndex, index));
  WireWriter load;
  Codec<Bytes>::write(load, bytes);
  const uint64_t copy = owned(call(fn::visualIndexFromBytes, load));
  auto ids = value<std::vector<std::string>>(callOn(fn::visualIndexIds, kVisualIndex, copy));
  // Sorted because the test does not rely on the order in which the index lists its ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  const Bytes removed = callOn(fn::visualIndexRemove, kVisualIndex, copy, [](WireWriter& w) {
    Codec<std::vector<std::string>>::write(w, {"a", "zz"});
  });
  // "zz" is not in the index, so two ids asked for count as one removed.
  EXPECT_EQ(value<uint32_t>(removed), 1u);

  // A single flipped bit in the serialized bytes must make loading fail with a message rather than
  // yield a handle.
  Bytes damaged = bytes;
  damaged[30] ^= 1;
  WireWriter bad;
  Codec<Bytes>::write(bad, damaged);
  EXPECT_FALSE(error(call(fn::visualIndexFromBytes, bad)).empty());

  EXPECT_TRUE(HandleRegistry::instance().decrement(kVisualIndex, index));
  EXPECT_TRUE(HandleRegistry::instance().decrement(kVisualIndex, copy));
}

TEST_F(ObjectBridgeTest, TokenizerCalls) {
  const std::string description = R"({"model": {"type": "BPE", "vocab": {"a": 5, "b": 6, "c": 7, "ab": 8},
      "merges": ["a b"]}, "post_processor": null, "padding": null, "truncation": null})";
  WireWriter load;
  Codec<Bytes>::write(load, Bytes(description.begin(), description.end()));
  const uint64_t tokenizer = owned(call(fn::queryTokenizerFromBytes, load));
  const Bytes ids =
      callOn(fn::queryTokenizerTokenize, kQueryTokenizer, tokenizer, [](WireWriter& w) { w.string("abc"); });
  // "abc" starts as a, b, c; the merge "a b" joins the first two into "ab", which is 8, and "c"
  // stays 7. Without the merge the result would be 5, 6, 7.
  EXPECT_EQ(value<std::vector<int32_t>>(ids), (std::vector<int32_t>{8, 7}));
  EXPECT_TRUE(HandleRegistry::instance().decrement(kQueryTokenizer, tokenizer));

  WireWriter bad;
  // JSON cut off inside its first key, so parsing has to fail.
  Codec<Bytes>::write(bad, Bytes{'{', '"'});
  EXPECT_FALSE(error(call(fn::queryTokenizerFromBytes, bad)).empty());
}

// Feeds 200,000 bytes that are no PDF. Opening still answers with a handle, and the problem shows
// up only as status unsupported, with no images and no output bytes.
TEST_F(ObjectBridgeTest, PdfSessionOpensAnythingAndReportsAStatus) {
  WireWriter open;
  Codec<Bytes>::write(open, Bytes(200'000, 'x'));
  const uint64_t session = owned(call(fn::pdfCompressionSessionOpen, open));

  EXPECT_EQ(value<PdfCompressionInfo>(callOn(fn::pdfCompressionSessionInfo, kPdfCompressionSession, session)),
            (PdfCompressionInfo{PdfCompressionStatus::unsupported, 0}));
  const auto first = [](WireWriter& w) { w.u32(0); };
  EXPECT_EQ(value<std::optional<PdfCompressionImage>>(
                callOn(fn::pdfCompressionSessionImage, kPdfCompressionSession, session, first)),
            std::nullopt);
  EXPECT_EQ(value<PdfCompressionOutput>(callOn(fn::pdfCompressionSessionFinish, kPdfCompressionSession, session)),
            (PdfCompressionOutput{PdfCompressionStatus::unsupported, std::nullopt, 0}));

  EXPECT_EQ(callOn(fn::pdfCompressionSessionRelease, kPdfCompressionSession, session), Bytes{0});
  EXPECT_EQ(value<PdfCompressionInfo>(callOn(fn::pdfCompressionSessionInfo, kPdfCompressionSession, session)),
            (PdfCompressionInfo{PdfCompressionStatus::closed, 0}));
  // The same call answered nullopt while the session was open; after the release it is an error.
  EXPECT_FALSE(error(callOn(fn::pdfCompressionSessionImage, kPdfCompressionSession, session, first)).empty());
  EXPECT_TRUE(HandleRegistry::instance().decrement(kPdfCompressionSession, session));
}

}  // namespace
