/*
 * Tests the native side of the bridge by feeding it request bytes and reading the bytes it posts
 * back. Requests go to runRequest, whose replies are read as soon as it returns, or to
 * dispatchRequest, whose reply is waited for; both are given a port, and PostBox files each
 * message under it. A message starts with a status byte, 0 for success or a stream event and 1 for
 * an error. Handles are counted in one shared HandleRegistry. The free functions are also called
 * directly and compared with libwebp and SHA-256.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "free_functions.h"
#include "golden_requests.h"
#include "storage/kdf_tiers.h"
#include "nla_bridge_gen.h"
#include "nla_bridge_test_gen.h"
#include "nla_exports.h"
#include "test_hooks.h"

namespace {

using namespace nla::bridge;
using Bytes = std::vector<uint8_t>;

// Every character that is not a hex digit is skipped, so spaces and bars may group the bytes: "00
// | 08" gives {0x00, 0x08}. A digit left without a partner at the end is dropped.
Bytes fromHex(const char* hex) {
  Bytes out;
  std::string digits;
  for (const char* p = hex; *p; ++p)
    if (std::isxdigit(static_cast<unsigned char>(*p))) digits.push_back(*p);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Collects what the library posts, per port. Ports in `closed` refuse.
class PostBox {
 public:
  // Installed as the library's post function. The bytes are copied under the lock, so the box does
  // not depend on how long the message lives; returning false tells the library that the port has
  // no listener.
  static bool post(int64_t port, void* message) {
    auto* m = static_cast<NlaMessage*>(message);
    std::lock_guard lock(mutex());
    if (closed().count(port)) return false;
    box()[port].emplace_back(m->data, m->data + m->len);
    cv().notify_all();
    return true;
  }
  // Waits until `port` holds n messages (the bound only guards a hang).
  static std::vector<Bytes> waitFor(int64_t port, size_t n) {
    std::unique_lock lock(mutex());
    // After 20 seconds the wait gives up and whatever has arrived is returned, so a caller must
    // check the count or use at() before reading a reply.
    cv().wait_for(lock, std::chrono::seconds(20), [&] { return box()[port].size() >= n; });
    return box()[port];
  }
  static std::vector<Bytes> taken(int64_t port) {
    std::lock_guard lock(mutex());
    return box()[port];
  }
  static void close(int64_t port) {
    std::lock_guard lock(mutex());
    closed().insert(port);
  }
  // Each port is handed out once, which keeps the messages of different calls and tests apart in
  // the shared box, where nothing is removed.
  static int64_t newPort() {
    static std::atomic<int64_t> next{1000};
    return next++;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::map<int64_t, std::vector<Bytes>>& box() {
    static std::map<int64_t, std::vector<Bytes>> b;
    return b;
  }
  static std::set<int64_t>& closed() {
    static std::set<int64_t> c;
    return c;
  }
};

class BridgeEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test. Requests need the handlers and replies need the post function, so
  // nothing may call the bridge earlier, for instance from a static initialiser.
  void SetUp() override {
    installFreeFunctions(handlers());
    installTestHooks(testHandlers());
    setTestInvoker(&invokeTestFunction);
    Runtime::setPost(&PostBox::post);
  }
};
// Registered during static initialisation, ahead of the test run; GoogleTest takes ownership of
// the environment and deletes it, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BridgeEnvironment);

// Runs one request synchronously and returns its single reply.
Bytes call(int32_t id, const Bytes& request) {
  const int64_t port = PostBox::newPort();
  runRequest(id, port, request.data(), request.size());
  auto replies = PostBox::taken(port);
  EXPECT_EQ(replies.size(), 1u) << "function " << id;
  return replies.empty() ? Bytes{} : replies.front();
}

std::string errorText(const Bytes& reply) {
  // The shortest error reply has 5 bytes: the status and the 4-byte count of an empty string. The
  // bytes 1, 4, 0, 0, 0, 'o', 'o', 'p', 's' give "oops".
  if (reply.size() < 5) return "<short reply>";
  WireReader r(reply.data() + 1, reply.size() - 1);
  return r.string();
}

Bytes u64Bytes(uint64_t v) {
  Bytes b(8);
  // Copies the host's byte order; on a little-endian host 0x1000 becomes 00 10 00 00 00 00 00 00,
  // the order the hex requests use.
  std::memcpy(b.data(), &v, 8);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sits behind a handle so that its destruction can be counted. The counter is borrowed and must
// outlive the object; null means nobody counts.
struct TestObject {
  explicit TestObject(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestObject() {
    if (destroyed_) ++*destroyed_;
  }
  std::atomic<int>* destroyed_;
};

// ------------------------------------------------------------ golden bytes

TEST(BridgeGolden, EveryRequestDecodesCompletely) {
  for (const auto& g : bridge_golden::kRequests) {
    SCOPED_TRACE(g.name);
    const Bytes bytes = fromHex(g.hex);
    const FunctionInfo* fn = findFunction(g.functionId);
    ASSERT_NE(fn, nullptr);
    WireReader r(bytes.data(), bytes.size());
    EXPECT_NO_THROW(decodeRequestOnly(*fn, r));
  }
}

// Every call accepts its shortest request: the arguments it declares with a
// default may be left off the end, nothing else may, and nothing may follow.
TEST(BridgeRequests, EveryCallTakesItsShortestFormAndNoShorterOrLonger) {
  // Zero bytes fill all the arguments: a zero count, an absent optional or a plain zero. The
  // receiver's 8 bytes come first and a stream's sink last, as the string "7", so extra lands
  // between the arguments and the sink.
  const auto request = [](const RequestShape& shape, size_t argBytes, const Bytes& extra) {
    Bytes bytes(shape.receiver ? 8 : 0, 0);
    bytes.insert(bytes.end(), argBytes, 0);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    if (shape.stream) bytes.insert(bytes.end(), {1, 0, 0, 0, '7'});
    return bytes;
  };
  const auto decodes = [](const RequestShape& shape, Bytes bytes) {
    WireReader r(bytes.data(), bytes.size());
    try {
      decodeRequestOnly(*findFunction(shape.id), r);
      return true;
    } catch (const DecodeError&) {
      return false;
    }
  };
  size_t withDefaults = 0;
  for (const RequestShape& shape : kRequestShapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_NE(findFunction(shape.id), nullptr);
    const Bytes shortest = request(shape, shape.shortestArgs, {});
    EXPECT_TRUE(decodes(shape, shortest));
    if (!shortest.empty()) EXPECT_FALSE(decodes(shape, Bytes(shortest.begin(), shortest.end() - 1)));
    if (shape.fullArgs > shape.shortestArgs) {
      ++withDefaults;
      EXPECT_TRUE(decodes(shape, request(shape, shape.fullArgs, {})));
      EXPECT_FALSE(decodes(shape, request(shape, shape.shortestArgs, {1})));  // present, then cut off
    } else {
      // One zero byte too many must be refused. In a stream it precedes the sink, whose count then
      // reads 00 01 00 00, that is 256, with two bytes left.
      EXPECT_FALSE(decodes(shape, request(shape, shape.shortestArgs, {0})));
    }
  }
  // An exact count, so giving another call a default means changing this number, and an empty
  // shape table cannot pass.
  EXPECT_EQ(withDefaults, 2u);  // searchNames' limit, encodeThumbWebp's profile
}

TEST(BridgeGolden, RequestsDecodeToTheirValues) {
  std::map<std::string, Bytes> req;
  for (const auto& g : bridge_golden::kRequests) req[g.name] = fromHex(g.hex);
  {
    WireReader r(req["tokenize"].data(), req["tokenize"].size());
    EXPECT_EQ(r.u64(), 0x1000u);
    EXPECT_EQ(QueryTokenizerTokenizeArgs::decode(r).text, "abc");
  }
  {
    WireReader r(req["kdfRecommend"].data(), req["kdfRecommend"].size());
    EXPECT_EQ(KdfRecommendArgs::decode(r).targetMs, std::optional<double>(500.0));
  }
  {
    WireReader r(req["openUnlock"].data(), req["openUnlock"].size());
    const auto a = AppVaultOpenArgs::decode(r);
    EXPECT_EQ(a.vaultDir, "/v");
    EXPECT_EQ(a.password, "pw");
    EXPECT_EQ(a.deviceId, 0x0102030405060708u);
    EXPECT_EQ(a.localStateDir, "/s");
    EXPECT_FALSE(a.createKdfTier.has_value());
  }
  {
    WireReader r(req["openCreate"].data(), req["openCreate"].size());
    EXPECT_EQ(AppVaultOpenArgs::decode(r).createKdfTier, std::optional<uint32_t>(1));
  }
  {
    WireReader r(req["openCatalogQuery"].data(), req["openCatalogQuery"].size());
    EXPECT_EQ(r.u64(), 0x2000u);
    const auto a = AppVaultOpenCatalogQueryArgs::decode(r);
    EXPECT_EQ(a.filter, (CatalogQueryFilter{true, false, 0}));
    EXPECT_TRUE(a.useOriginTime);
    EXPECT_TRUE(a.reserved);
    EXPECT_EQ(static_cast<int32_t>(a.tzOffsetMinutes), -300);
    EXPECT_TRUE(a.forGallery);
  }
  {
    WireReader r(req["importBytesText"].data(), req["importBytesText"].size());
    r.u64();
    const auto a = AppVaultImportBytesArgs::decode(r);
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_EQ(a.bytes, (Bytes{'h', 'i'}));
    EXPECT_EQ(a.latE6, INT32_MIN);
    EXPECT_EQ(a.lonE6, INT32_MIN);
    EXPECT_EQ(a.originKind, 6);
  }
  {
    WireReader r(req["encodeThumbWebp"].data(), req["encodeThumbWebp"].size());
    const auto a = EncodeThumbWebpArgs::decode(r);
    EXPECT_EQ(a.quality, std::optional<float>(80.0f));
    EXPECT_FALSE(a.icc.has_value());
  }
  {
    WireReader r(req["visualIndexSearch"].data(), req["visualIndexSearch"].size());
    r.u64();
    const auto a = VisualIndexSearchArgs::decode(r);
    EXPECT_EQ(a.query, std::vector<float>{1.0f});
    EXPECT_EQ(a.limit, 200u);
    EXPECT_FALSE(a.include.has_value());
  }
  {
    WireReader r(req["checkIntegrity"].data(), req["checkIntegrity"].size());
    r.u64();
    // The sink's port travels as a string of decimal digits, here "12", which sinkPort() turns
    // into a number.
    EXPECT_EQ(r.sinkPort(), 12);
  }
}

TEST(BridgeGolden, RepliesEncodeToTheirBytes) {
  std::map<std::string, Bytes> rep;
  for (const auto& g : bridge_golden::kReplies) rep[g.name] = fromHex(g.hex);
  int64_t port = PostBox::newPort();
  replyValue<std::vector<int32_t>>(port, {5, 6});
  EXPECT_EQ(PostBox::taken(port).at(0), rep["tokenizeReply"]);
  EXPECT_EQ(call(127, {}), rep["vaultLayoutDirsReply"]);
  port = PostBox::newPort();
  replyError(port, "oops");
  EXPECT_EQ(PostBox::taken(port).at(0), rep["errorReply"]);
}

TEST(BridgeCodec, ValueEdgeCases) {
  // The expected bytes in order: a zero count for the empty string, a zero presence byte,
  // INT32_MIN with its low byte first, and a zero count for the list.
  WireWriter w;
  Codec<std::string>::write(w, "");
  Codec<std::optional<uint32_t>>::write(w, std::nullopt);
  Codec<int32_t>::write(w, INT32_MIN);
  Codec<std::vector<VaultItem>>::write(w, {});
  EXPECT_EQ(w.data(), fromHex("00 00 00 00 | 00 | 00 00 00 80 | 00 00 00 00"));

  const Bytes two = {2};
  WireReader b(two.data(), two.size());
  EXPECT_TRUE(Codec<bool>::read(b));

  const Bytes max = u64Bytes(UINT64_MAX);
  WireReader m(max.data(), max.size());
  EXPECT_EQ(m.u64(), UINT64_MAX);

  // All four bytes of the index are there, so only its value can be at fault, and the error must
  // be of kind Range rather than one about missing bytes.
  const Bytes eight = fromHex("08 00 00 00");
  WireReader e(eight.data(), eight.size());
  try {
    Codec<PdfCompressionStatus>::read(e);
    FAIL() << "index 8 decoded";
  } catch (const DecodeError& err) {
    EXPECT_EQ(err.kind(), DecodeError::Kind::Range);
  }
}

// ------------------------------------------------------------ malformed input

TEST(BridgeDispatch, MalformedRequestsAreAnsweredWithAnError) {
  auto tokenizer = QueryTokenizerHandle::make(std::make_shared<TestObject>());
  auto vault = AppVaultHandle::make(std::make_shared<TestObject>());
  const Bytes tok = u64Bytes(tokenizer.id());
  const Bytes vlt = u64Bytes(vault.id());
  // A caller raises the handle's count before a call, and the library takes that reference over
  // once it has accepted the receiver. An error before that point leaves the reference with the
  // caller.
  enum Lends { None, Tok, Vlt };
  struct Case {
    const char* what;
    int32_t id;
    Bytes request;
    const char* expected;
    Lends lends;   // the handle App increments for this request
    bool adopted;  // the library takes that reference over (and drops it)
  };
  // Each request goes wrong at one point. 64 hex announces 100 bytes where 3 follow, and FF FF FF
  // FF is -1. C3 opens a two-byte character that 28 cannot continue, C0 AF is an overlong "/", and
  // ED A0 80 encodes the surrogate U+D800. FF FF FF 7F claims 2147483647 list entries. The stale
  // handle is 0x0FFFFFF0, while the vault's id is live but of the wrong kind for function 100. The
  // sink "1x" contains a character that is no digit.
  const Case cases[] = {
      {"truncated receiver", 100, fromHex("00 10 00 00"), "runs past the end", None, false},
      {"count past the end", 100, concat({tok, fromHex("64 00 00 00 61 62 63")}), "runs past the end", Tok, true},
      {"negative count", 100, concat({tok, fromHex("FF FF FF FF")}), "negative count", Tok, true},
      {"bad UTF-8", 100, concat({tok, fromHex("02 00 00 00 C3 28")}), "malformed UTF-8", Tok, true},
      {"overlong UTF-8", 100, concat({tok, fromHex("02 00 00 00 C0 AF")}), "malformed UTF-8", Tok, true},
      {"UTF-8 surrogate", 100, concat({tok, fromHex("03 00 00 00 ED A0 80")}), "malformed UTF-8", Tok, true},
      {"huge list count", 19, concat({vlt, fromHex("FF FF FF 7F")}), "runs past the end", Vlt, true},
      {"trailing bytes", 127, fromHex("00"), "unexpected bytes", None, false},
      {"unknown id", 5, {}, "unknown function id 5", None, false},
      {"stale handle", 100, concat({fromHex("F0 FF FF 0F 00 00 00 00"), fromHex("00 00 00 00")}),
       "stale or unknown QueryTokenizer handle", None, false},
      {"handle of another kind", 100, concat({vlt, fromHex("00 00 00 00")}), "stale or unknown QueryTokenizer", Vlt,
       false},
      {"sink not a port", 7, concat({vlt, fromHex("02 00 00 00 31 78")}), "not a port number", Vlt, true},
      {"enum out of range", 1000 + 0, fromHex("08 00 00 00"), "out of range", None, false},
      {"function not implemented", 31, concat({vlt, fromHex("00 00 00 00")}), "not implemented", Vlt, true},
  };
  auto& registry = HandleRegistry::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HandleKind kind = c.lends == Tok ? kQueryTokenizer : kAppVault;
    const uint64_t id = c.lends == Tok ? tokenizer.id() : vault.id();
    if (c.lends != None) registry.increment(kind, id);
    const Bytes reply = call(c.id, c.request);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 1);
    EXPECT_NE(errorText(reply).find(c.expected), std::string::npos) << errorText(reply);
    // The library refused the handle before taking the reference, so the loop gives it back;
    // otherwise the count would stay at 2 and upset the later cases.
    if (c.lends != None && !c.adopted) registry.decrement(kind, id);
    // Every reference the library took over was released again.
    EXPECT_EQ(tokenizer.strongCount(), 1);
    EXPECT_EQ(vault.strongCount(), 1);
  }
}

TEST(BridgeDispatch, BadBuffersAreAnsweredAndFreed) {
  // Length of the used part beyond the buffer.
  uint8_t* buf = allocateBuffer(8);
  int64_t port = PostBox::newPort();
  // The last two arguments are the buffer's length and its used part: 9 used bytes cannot fit into
  // 8. The reply is waited for, so the test does not rely on it being posted before
  // dispatchRequest returns.
  dispatchRequest(127, port, buf, 8, 9);
  auto replies = PostBox::waitFor(port, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(errorText(replies[0]).find("outside its buffer"), std::string::npos);

  // Buffer length that does not match the allocation.
  buf = allocateBuffer(8);
  port = PostBox::newPort();
  dispatchRequest(127, port, buf, 64, 0);
  replies = PostBox::waitFor(port, 1);
  EXPECT_NE(errorText(replies.at(0)).find("does not match"), std::string::npos);

  // A request that is fine: buffer grown by App, then dispatched.
  buf = allocateBuffer(8);
  buf = resizeBuffer(buf, 8, 16);
  port = PostBox::newPort();
  dispatchRequest(114, port, buf, 16, 0);
  replies = PostBox::waitFor(port, 1);
  EXPECT_EQ(replies.at(0), Bytes{0});
}

TEST(BridgeBuffers, ResizeKeepsContentAndZeroLengthFrees) {
  uint8_t* p = allocateBuffer(4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
  std::memcpy(p, "abcd", 4);
  p = resizeBuffer(p, 4, 10);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  EXPECT_EQ(resizeBuffer(p, 10, 0), nullptr);
  EXPECT_EQ(allocateBuffer(-1), nullptr);
}

// ------------------------------------------------------------ streams

TEST(BridgeStreams, ScriptsEndExactlyOnce) {
  struct Case {
    const char* script;
    std::vector<uint8_t> actions;  // on the sink port, in order
  };
  // The numbers are the first bytes of the sink's messages: 0 an event, 1 an error, 2 the end, 3 a
  // panic. In "efc", e and f each post an event and c closes, giving 0, 0, 2. In "cexe" the stream
  // is closed first, so the later e, x and e post nothing.
  const Case cases[] = {
      {"eef", {0, 0, 0, 2}},  // handler returns without closing: closed for it
      {"efc", {0, 0, 2}},
      {"", {2}},
      {"ex", {0, 1}},
      {"ep", {0, 3}},
      {"et", {0, 1}},  // an exception in the job becomes the stream's error
      {"i", {3}},      // a broken invariant becomes a panic
      {"cexe", {2}},   // nothing after the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const int64_t callPort = PostBox::newPort();
    const int64_t sinkPort = PostBox::newPort();
    WireWriter w;
    w.bytes(reinterpret_cast<const uint8_t*>(c.script), std::strlen(c.script));
    w.string("job failed");
    w.string(std::to_string(sinkPort));
    runRequest(900, callPort, w.data().data(), w.data().size());
    // The call itself succeeds in every case; errors and panics of the job show up on the sink's
    // port only.
    EXPECT_EQ(PostBox::taken(callPort), std::vector<Bytes>{Bytes{0}});
    const auto messages = PostBox::taken(sinkPort);
    std::vector<uint8_t> actions;
    for (const auto& m : messages) actions.push_back(m.at(0));
    EXPECT_EQ(actions, c.actions);
    if (actions.back() == 1) {
      EXPECT_EQ(errorText(messages.back()), "job failed");
    }
  }
}

TEST(BridgeStreams, EventsDecodeAndAClosedListenerIsReported) {
  const int64_t callPort = PostBox::newPort();
  const int64_t sinkPort = PostBox::newPort();
  PostBox::close(sinkPort);
  WireWriter w;
  w.bytes(reinterpret_cast<const uint8_t*>("w"), 1);
  w.string("");
  w.string(std::to_string(sinkPort));
  runRequest(900, callPort, w.data().data(), w.data().size());  // 'w' returns at once: nobody listens
  EXPECT_TRUE(PostBox::taken(sinkPort).empty());

  const int64_t sink2 = PostBox::newPort();
  StreamSink<ImportEvent> sink(sink2);
  const ImportEvent final{3, 3, true, {std::string("a"), std::nullopt}};
  EXPECT_TRUE(sink.add(final));
  sink.close();
  // After close() an add is refused and posts nothing, so two messages remain: the event and the
  // end.
  EXPECT_FALSE(sink.add(final));
  const auto messages = PostBox::taken(sink2);
  ASSERT_EQ(messages.size(), 2u);
  WireReader r(messages[0].data() + 1, messages[0].size() - 1);
  EXPECT_EQ(Codec<ImportEvent>::read(r), final);
}

// ------------------------------------------------------------ handles

TEST(BridgeHandles, ConcurrentReleasesFreeTheObjectOnce) {
  std::atomic<int> destroyed{0};
  const size_t liveBefore = HandleRegistry::instance().liveCount();
  uint64_t id;
  {
    auto h = VisualIndexHandle::make(std::make_shared<TestObject>(&destroyed));
    id = h.id();
    // App takes 64 references (one per call), then releases them all from
    // many threads at once, together with a stream of copies here.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(HandleRegistry::instance().increment(kVisualIndex, id));
    std::vector<std::thread> threads;
    // Eight threads release eight references each, 8 x 8 = 64, exactly as many as were taken
    // above.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
          // The copy adds a reference and drops it at the end of the round, so increments and
          // decrements overlap across threads. The reference held by h keeps the count above zero
          // throughout.
          auto copy = h;
          EXPECT_TRUE(HandleRegistry::instance().decrement(kVisualIndex, id));
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(h.strongCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(HandleRegistry::instance().liveCount(), liveBefore);
  // The id is dead for good: counts by it are ignored.
  EXPECT_FALSE(HandleRegistry::instance().increment(kVisualIndex, id));
  EXPECT_FALSE(HandleRegistry::instance().decrement(kVisualIndex, id));
  EXPECT_FALSE(HandleRegistry::instance().decrement(kVisualIndex, id + 0x10));  // never issued
}

TEST(BridgeHandles, OwnedResultsHandTheirReferenceToApp) {
  std::atomic<int> destroyed{0};
  const int64_t port = PostBox::newPort();
  replyOwned(port, PdfCompressionSessionHandle::make(std::make_shared<TestObject>(&destroyed), 4096));
  const Bytes reply = PostBox::taken(port).at(0);
  // 1 status byte, 8 bytes of handle id and 4 bytes for the number given to make(), 4096, add up
  // to 13.
  ASSERT_EQ(reply.size(), 13u);
  WireReader r(reply.data() + 1, reply.size() - 1);
  const uint64_t id = r.u64();
  EXPECT_EQ(r.i32(), 4096);
  EXPECT_EQ(destroyed.load(), 0);  // App holds it now
  HandleRegistry::instance().decrement(kPdfCompressionSession, id);
  EXPECT_EQ(destroyed.load(), 1);

  // A reply nobody can receive drops the reference here.
  const int64_t closedPort = PostBox::newPort();
  PostBox::close(closedPort);
  replyOwned(closedPort, PdfCompressionSessionHandle::make(std::make_shared<TestObject>(&destroyed)));
  // The refused post makes replyOwned release the reference itself, as nobody has learned the id;
  // the counter goes from 1 to 2.
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(BridgeHandles, CallsReleaseTheirReceiver) {
  auto tokenizer = QueryTokenizerHandle::make(std::make_shared<TestObject>());
  HandleRegistry::instance().increment(kQueryTokenizer, tokenizer.id());  // App's borrow for the call
  // Function 902 answers with the receiver's reference count as it stands during the call; by the
  // time the reply is read, the borrowed reference has been released.
  const Bytes reply = call(902, u64Bytes(tokenizer.id()));
  WireReader r(reply.data() + 1, reply.size() - 1);
  EXPECT_EQ(r.u64(), 2u);  // ours + the call's
  EXPECT_EQ(tokenizer.strongCount(), 1);
}

// ------------------------------------------------------------ free functions

std::string sha256Hex(const std::string& data) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  std::string hex;
  for (uint8_t b : d) {
    static const char* k = "0123456789abcdef";
    hex += k[b >> 4];
    hex += k[b & 15];
  }
  return hex;
}

TEST(BridgeFreeFunctions, HashPlainFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("nla_bridge_hash_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 3145745 bytes; the 17 at the end make the last read a partial one for chunk sizes such as 64
  // KiB or 1 MiB.
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // spans several read chunks
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(dir / "a") << "abc";
  std::ofstream(dir / "b") << "abc";
  std::ofstream(dir / "big") << big;
  EXPECT_EQ(hashPlainFile((dir / "a").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashPlainFile((dir / "a").string()), hashPlainFile((dir / "b").string()));
  EXPECT_EQ(hashPlainFile((dir / "big").string()), sha256Hex(big));
  EXPECT_THROW(hashPlainFile(dir.string()), std::runtime_error);  // a folder
  EXPECT_THROW(hashPlainFile((dir / "missing").string()), std::runtime_error);
  // A C file call would stop at the zero byte and quietly hash "a"; the path has to be refused
  // instead.
  EXPECT_THROW(hashPlainFile((dir / "a").string() + std::string(1, '\0') + "x"), std::invalid_argument);
  std::filesystem::remove_all(dir);
}

namespace {

// A photo-like picture: smooth gradients, edges and a sensor's grain, with
// an alpha channel when asked for.
Bytes photoLikeRgba(uint32_t w, uint32_t h, bool alpha) {
  Bytes rgba(size_t(w) * h * 4);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // The top 4 bits, 0 to 15, moved to the range -8 to 7; the low bits of such a generator
      // repeat after short periods.
      const int grain = int(noise >> 28) - 8;
      // A checkerboard of 97 by 61 pixel tiles: at x = 100, y = 0 the sum 1 + 0 is odd, so green
      // gets no extra 40. Neither side is a multiple of WebP's 16-pixel blocks, so edges also fall
      // inside blocks.
      const bool tile = ((x / 97) + (y / 61)) % 2 == 0;
      uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(std::clamp(int(x * 255 / w) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(y * 255 / h) + (tile ? 40 : 0) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int((x + y) * 200 / (w + h)) + 30 + grain, 0, 255));
      // The left third is opaque, the rest runs from 128 to 255 by row: y = 130 gives 128 + 2 =
      // 130. Alpha never reaches 0, where libwebp by default may change the hidden colours and so
      // spoil the comparison.
      p[3] = alpha ? uint8_t(x < w / 3 ? 255 : 128 + (y % 128)) : 255;
    }
  return rgba;
}

// Peak signal-to-noise ratio of the decoded WebP against its source, over
// red, green, blue and alpha.
double psnrOf(const Bytes& webp, const Bytes& source, uint32_t w, uint32_t h) {
  int dw = 0, dh = 0;
  uint8_t* decoded = WebPDecodeRGBA(webp.data(), webp.size(), &dw, &dh);
  // A picture of another size is not compared, since its buffer would not match the source in
  // length; it scores 0, as does a failed decode, whose null pointer WebPFree accepts.
  if (!decoded || dw != int(w) || dh != int(h)) {
    WebPFree(decoded);
    return 0;
  }
  double squared = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const double d = double(decoded[i]) - double(source[i]);
    squared += d * d;
  }
  WebPFree(decoded);
  const double mse = squared / double(source.size());
  // Equal pixels would divide by zero, so they score a fixed 99. Otherwise a mean squared error of
  // 65.025 gives 65025 / 65.025 = 1000, or 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// libwebp's own settings at that quality (method 4, one thread, ARGB import).
Bytes referenceWebp(const Bytes& rgba, uint32_t w, uint32_t h, float quality) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.quality = quality;
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Must be set before the import, which picks the ARGB or the YUV form by this flag.
  picture.use_argb = 1;
  picture.width = int(w);
  picture.height = int(h);
  WebPPictureImportRGBA(&picture, rgba.data(), int(w * 4));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  // The bytes are copied out before WebPMemoryWriterClear frees them; a failed encode gives an
  // empty result, which the caller asserts against.
  Bytes out = ok ? Bytes(writer.mem, writer.mem + writer.size) : Bytes();
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace

// The derivative encoder's settings for speed keep the quality asked for: at
// thumbnail and preview size and quality, opaque and with alpha, the decoded
// file is as close to its pixels as libwebp's default settings make it (a
// quarter of a decibel lower at most) and at most a tenth larger; the same
// pixels give the same file every time.
TEST(BridgeFreeFunctions, EncodeThumbWebpKeepsTheQualityAskedFor) {
  struct Case {
    uint32_t w, h;
    float quality;
    bool alpha;
  };
  for (const Case c : {Case{512, 384, 80.0f, false}, Case{1600, 1200, 85.0f, false}, Case{384, 512, 80.0f, true},
                       Case{1200, 1600, 85.0f, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.alpha ? " with alpha" : " opaque"));
    const Bytes rgba = photoLikeRgba(c.w, c.h, c.alpha);
    const Bytes ours = encodeThumbWebp(rgba, c.w, c.h, c.quality, std::nullopt);
    const Bytes reference = referenceWebp(rgba, c.w, c.h, c.quality);
    ASSERT_FALSE(reference.empty());
    const double oursPsnr = psnrOf(ours, rgba, c.w, c.h), referencePsnr = psnrOf(reference, rgba, c.w, c.h);
    EXPECT_GE(oursPsnr, referencePsnr - 0.25) << "ours " << oursPsnr << " dB, libwebp's defaults " << referencePsnr;
    EXPECT_LE(double(ours.size()), double(reference.size()) * 1.1)
        << "ours " << ours.size() << " bytes, libwebp's defaults " << reference.size();
    EXPECT_EQ(encodeThumbWebp(rgba, c.w, c.h, c.quality, std::nullopt), ours);
  }
}

TEST(BridgeFreeFunctions, EncodeThumbWebp) {
  const uint32_t w = 16, h = 8;
  Bytes rgba(w * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7);
  const Bytes plain = encodeThumbWebp(rgba, w, h, std::nullopt, std::nullopt);
  int dw = 0, dh = 0;
  ASSERT_TRUE(WebPGetInfo(plain.data(), plain.size(), &dw, &dh));
  EXPECT_EQ(dw, 16);
  EXPECT_EQ(dh, 8);

  const Bytes icc = {'p', 'r', 'o', 'f', 'i', 'l', 'e'};
  const Bytes tagged = encodeThumbWebp(rgba, w, h, 85.0f, icc);
  WebPData data{tagged.data(), tagged.size()};
  // With 0 the mux does not copy the file, so tagged must outlive it; the chunk fetched below is
  // not a copy either and is compared before WebPMuxDelete.
  WebPMux* mux = WebPMuxCreate(&data, 0);
  ASSERT_NE(mux, nullptr);
  WebPData chunk;
  ASSERT_EQ(WebPMuxGetChunk(mux, "ICCP", &chunk), WEBP_MUX_OK);
  EXPECT_EQ(Bytes(chunk.bytes, chunk.bytes + chunk.size), icc);
  WebPMuxDelete(mux);
  ASSERT_TRUE(WebPGetInfo(tagged.data(), tagged.size(), &dw, &dh));

  // 9 rows would need 16 x 9 x 4 = 576 bytes, but there are 512.
  EXPECT_THROW(encodeThumbWebp(rgba, w, h + 1, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(encodeThumbWebp({}, 0, 0, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(encodeThumbWebp(rgba, w, h, 101.0f, std::nullopt), std::invalid_argument);
  // Through the dispatcher a failure is an error reply.
  WireWriter req;
  // 12 bytes are sent for a 2 by 2 picture, which needs 16; quality and profile are absent. The
  // request is complete in form, so the refusal comes from the function and reaches App as status
  // 1.
  req.bytes(rgba.data(), 12);
  req.u32(2);
  req.u32(2);
  req.u8(0);
  req.u8(0);
  const Bytes reply = call(111, req.data());
  EXPECT_EQ(reply.at(0), 1);
}

TEST(BridgeFreeFunctions, KdfRecommendPicksASaneTier) {
  const auto rec = kdfRecommend(500.0);
  // Speed differs between machines, so only the bounds are checked: however slow the machine, the
  // advice must not fall below the default tier.
  EXPECT_GE(rec.tier, nla::kKdfDefaultTier);
  EXPECT_LE(rec.tier, nla::kKdfHighestTier);
  EXPECT_EQ(rec.samples.size(), 2u);
  for (double s : rec.samples) EXPECT_GT(s, 0.0);
  EXPECT_THROW(kdfRecommend(-1.0), std::invalid_argument);
  // The default tier is never weaker than 64 MiB and 3 passes.
  const auto def = *nla::kdfTier(nla::kKdfDefaultTier);
  EXPECT_GE(def.params.memBytes, 64 * nla::kKdfMiB);
  EXPECT_GE(def.params.ops, 3u);
}

}  // namespace
