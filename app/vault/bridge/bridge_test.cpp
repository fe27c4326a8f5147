/*
 * Tests the bridge in two ways: against FakeNative, which records requests while the test posts
 * raw reply bytes, and against real libraries. With the fake, a call is encoded, dispatched into
 * FakeNative::requests and answered by a post to the port in that request, which settles a future
 * or feeds a stream. The fake's records are static and shared by all tests, so tests compare with
 * a count taken beforehand, reset it or use handle addresses of their own. Calls through the
 * release library need NativeLib to be initialised first.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "golden_requests.h"
#include "support/wait_until.h"
#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_handles.h"
#include "vault/bridge/native_lib.h"
#include "vault/bridge/native_lib_api.h"
#include "vault/bridge/native_lib_test_api.h"
#include "vault/bridge/native_lib_wire.h"
#include "vault/bridge/wire.h"
#include "vault/bridge/nla_message.h"
#include "vault/bridge/port_registry.h"

namespace orlimar {
namespace {

using bridge::PortRegistry;
using testsupport::waitUntil;

// ------------------------------------------------------------ helpers

template<class T>
decltype(auto) await(const engine::Future<T>& f) {
  // A failed call counts as finished too. result() then throws its failure, which is how
  // EXPECT_THROW around await() gets to see it.
  EXPECT_TRUE(waitUntil([&] { return f.isFinished(); })) << "the call never finished";
  return f.result();
}

// Returns the failure by value, so that a test can look at its fields. Any other standard
// exception is reported and thrown on, and a call that succeeded ends in logic_error, because
// there is no E to return.
template<class E, class T>
E failureOf(const engine::Future<T>& f) {
  waitUntil([&] { return f.isFinished(); });
  try {
    f.result();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other failure: " << e.what();
    throw;
  }
  ADD_FAILURE() << "the call succeeded";
  throw std::logic_error("no failure");
}

// Keeps only the hex digits, so spaces and the "|" separators in the test data are free to use:
// "00 | 01" gives two bytes. An empty text gives an empty array.
QByteArray fromHex(const char* hex) {
  QByteArray digits;
  for (const char* p = hex; *p; ++p)
    if (std::isxdigit(static_cast<unsigned char>(*p))) digits.append(*p);
  return QByteArray::fromHex(digits);
}

// Records what a stream delivers.
template<class E>
struct Collected {
  std::vector<E> events;
  std::exception_ptr error;
  bool done = false;
  // Held in the record, so the subscription lives as long as the record that its callbacks fill.
  engine::Subscription sub;
  bool ended() const { return done || error; }
};

// The callbacks hold the record weakly because the record owns the subscription. A strong pointer
// would make a cycle, and the record would never be freed. An event that comes after the record is
// gone is dropped.
template<class E>
std::shared_ptr<Collected<E>> collect(const engine::EventStream<E>& stream) {
  auto c = std::make_shared<Collected<E>>();
  std::weak_ptr<Collected<E>> weak = c;
  c->sub = stream.listen(
      [weak](const E& e) {
        if (auto s = weak.lock()) s->events.push_back(e);
      },
      [weak](std::exception_ptr e) {
        if (auto s = weak.lock()) s->error = e;
      },
      [weak] {
        if (auto s = weak.lock()) s->done = true;
      });
  return c;
}

// A stand-in for the native library: keeps every request and counts the
// reference changes; replies are posted by the test.
struct FakeNative {
  struct Request {
    int32_t id;
    int64_t port;
    QByteArray bytes;
    // The full size of the request buffer, while bytes holds only the used part. The golden tests
    // compare the two to check how the buffer grows.
    int32_t bufferLength;
  };
  // Never emptied between tests, so a test that asks whether something was sent compares the size
  // before and after.
  static inline std::vector<Request> requests;
  static inline std::mutex mutex;
  static inline std::map<uint64_t, int> increments;
  static inline std::map<uint64_t, int> decrements;

  // Asks for at least one byte, so that a zero length still yields a buffer of its own and not a
  // null pointer that depends on the platform.
  static uint8_t* bytesNew(int32_t len) { return static_cast<uint8_t*>(std::calloc(size_t(len > 0 ? len : 1), 1)); }
  static inline int resizes = 0;
  static uint8_t* bytesResize(uint8_t* p, int32_t old, int32_t len) {
    ++resizes;
    // A resize to zero is the way to free a buffer: nothing is left and null is returned.
    if (len == 0) {
      std::free(p);
      return nullptr;
    }
    auto* q = bytesNew(len);
    // Copies the shorter of the two lengths, so shrinking does not write past the new block. After
    // growth the added bytes are zero, since the block comes from calloc.
    std::memcpy(q, p, size_t(std::min(old, len)));
    std::free(p);
    return q;
  }
  // Takes over the buffer: the used bytes are copied into the record and the memory is freed here,
  // so the caller must not touch it afterwards.
  static void dispatch(int32_t id, int64_t port, uint8_t* buf, int32_t len, int32_t used) {
    requests.push_back({id, port, QByteArray(reinterpret_cast<char*>(buf), used), len});
    std::free(buf);
  }
  static void inc(const void* p) {
    std::lock_guard lock(mutex);
    ++increments[reinterpret_cast<uintptr_t>(p)];
  }
  static void dec(const void* p) {
    std::lock_guard lock(mutex);
    ++decrements[reinterpret_cast<uintptr_t>(p)];
  }
  // Builds a new wire on each call, but all of them point at the same static functions. Every
  // handle kind gets the same two counters, so counts can be told apart only by handle address.
  static std::shared_ptr<NativeLibApiImpl> api() {
    auto wire = std::make_shared<NativeLibWire>();
    wire->dispatch = &dispatch;
    wire->bytesNew = &bytesNew;
    wire->bytesResize = &bytesResize;
    for (int k = 0; k < bridge::kHandleKinds; ++k) {
      wire->increment.push_back(&inc);
      wire->decrement.push_back(&dec);
    }
    return std::make_shared<NativeLibApiImpl>(wire);
  }
  static Request last() {
    // Without a request the test is marked as failed and goes on with a zeroed one, as back() on
    // an empty vector is undefined.
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? Request{} : requests.back();
  }
};

void post(int64_t port, const QByteArray& bytes) {
  // The message only points into bytes, which stays alive until post() returns.
  bridge::NlaPostedMessage m{reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size()};
  EXPECT_TRUE(PortRegistry::post(port, &m));
}

// The real test build of the library, loaded beside the release one.
std::shared_ptr<NativeLibTestApi> testLibrary() {
  // Loaded on first use and kept for the whole process, so tests share its live handles and have
  // to compare against a count read at their start.
  static auto api = std::make_shared<NativeLibTestApi>(NativeLib::bringUp(QStringLiteral(ORLIMAR_BRIDGE_TEST_LIBRARY)));
  return api;
}

// A second init() fails with NativeStateError, so the state is asked first. This lets a test run
// alone or after any other.
void ensureInitialised() {
  if (!NativeLib::instance().isInitialized()) await(NativeLib::instance().init());
}

// ------------------------------------------------------------ bring-up

TEST(BridgeBringUp, WrappersWaitForInitAndInitRunsOnce) {
  // The state before init() exists once per process, so this half is skipped when an earlier test
  // has already initialised the library.
  if (!NativeLib::instance().isInitialized()) {
    const size_t before = PortRegistry::instance().openPorts();
    EXPECT_THROW(await(vaultLayoutDirs()), NativeStateError);
    EXPECT_THROW(await(kdfRecommend()), NativeStateError);
    EXPECT_EQ(PortRegistry::instance().openPorts(), before);  // nothing was sent
    EXPECT_THROW(await(NativeLib::instance().executeNativeInitializers()), NativeStateError);
    await(NativeLib::instance().init());
  }
  EXPECT_TRUE(NativeLib::instance().isInitialized());
  // Kept to show that the refused second init() leaves the same object in place.
  const auto first = NativeLib::instance().api();
  EXPECT_THROW(await(NativeLib::instance().init()), NativeStateError);
  EXPECT_EQ(NativeLib::instance().api(), first);  // the first state stays
  EXPECT_EQ(first->wire()->path, QDir(NativeLib::libraryFolder()).filePath("libnative_lib_app.so"));
  EXPECT_EQ(await(vaultLayoutDirs()), std::make_tuple(QString("objects"), QString("thumbs"), QString("previews")));
}

TEST(BridgeBringUp, RefusesAMismatchedOrMissingLibrary) {
  try {
    NativeLib::bringUp(QStringLiteral(ORLIMAR_BRIDGE_MISMATCHED_LIBRARY));
    FAIL() << "a mismatched library was accepted";
  } catch (const NativeStateError& e) {
    const QString text = QString::fromUtf8(e.what());
    EXPECT_TRUE(text.contains("0x12345678")) << e.what();
    // The hash is printed as unsigned and padded to eight digits, so 0xab12 would have to appear
    // as 0x0000ab12.
    EXPECT_TRUE(text.contains(QStringLiteral("0x%1").arg(uint32_t(bridge::kContentHash), 8, 16, QLatin1Char('0'))));
  }
  // A file that cannot be loaded has a failure type of its own, apart from the NativeStateError of
  // a library that loads but does not match.
  EXPECT_THROW(NativeLib::bringUp(QDir::temp().filePath("no_such_library.so")), NativeLoadError);
}

// ------------------------------------------------------------ golden bytes

TEST(BridgeGolden, AppEncoderWritesTheGoldenBytes) {
  auto api = FakeNative::api();
  // The handle addresses are plain numbers. FakeNative uses them only as map keys and never
  // follows them.
  auto tokenizer = std::make_shared<QueryTokenizerImpl>(api, 0x1000, 0);
  auto vault = std::make_shared<AppVaultImpl>(api, 0x2000, 0);
  auto index = std::make_shared<VisualIndexImpl>(api, 0x3000, 0);
  // One call for each golden name, with the arguments its bytes stand for. The returned futures
  // are dropped, because the request is complete once the call has been dispatched.
  const std::map<std::string, std::function<void()>> calls = {
      {"tokenize", [&] { tokenizer->tokenize("abc"); }},
      {"kdfRecommend", [&] { api->coreApiVaultKdfRecommend(500.0); }},
      {"initApp", [&] { api->coreApiSimpleInitApp(); }},
      {"vaultLayoutDirs", [&] { api->coreApiVaultVaultLayoutDirs(); }},
      {"openUnlock", [&] { api->coreApiVaultAppVaultOpen("/v", "pw", 0x0102030405060708, "/s", std::nullopt); }},
      {"openCreate", [&] { api->coreApiVaultAppVaultOpen("/v", "pw", 0x0102030405060708, "/s", 1u); }},
      {"openCatalogQuery",
       [&] {
         // A negative value travels as its unsigned 32-bit pattern: -300 becomes 4294966996.
         vault->openCatalogQuery({true, false, 0}, true, static_cast<uint32_t>(-300), true);
       }},
      {"importBytesText", [&] { vault->importBytes("", "a.txt", "hi", 0, INT32_MIN, INT32_MIN, 6); }},
      {"encodeThumbWebp",
       [&] { api->coreApiVaultEncodeThumbWebp(QByteArray("\xFF\0\0\xFF", 4), 1, 1, 80.0f, std::nullopt); }},
      {"visualIndexNew", [&] { api->coreApiVsearchVisualIndexNew(1024, 768); }},
      {"visualIndexSearch", [&] { index->search({1.0f}, {}, std::nullopt); }},
      {"checkIntegrity", [&] { vault->checkIntegrity(); }},
  };
  for (const auto& g : bridge_golden::kRequests) {
    SCOPED_TRACE(g.name);
    // Stops with a clear failure when a golden entry has no call here, before at() would throw.
    ASSERT_TRUE(calls.count(g.name));
    calls.at(g.name)();
    const auto r = FakeNative::last();
    EXPECT_EQ(r.id, g.functionId);
    QByteArray expected = fromHex(g.hex);
    if (std::string(g.name) == "checkIntegrity") {
      // The sink is a port number the runtime picks: "12" in the example.
      const QByteArray port = r.bytes.mid(12);
      EXPECT_FALSE(port.isEmpty());
      // Keeps the first eight golden bytes and replaces the rest with a four-byte length and the
      // actual port text. For port 12 that is 02 00 00 00 31 32. Setting the lowest length byte is
      // enough, as a port number has far fewer than 256 digits.
      expected = expected.left(8) + QByteArray::fromRawData("\0\0\0\0", 4) + port;
      expected[8] = static_cast<char>(port.size());
    }
    EXPECT_EQ(r.bytes.toHex(' '), expected.toHex(' '));
    // The buffer grows before a write would fill it, so it is never full.
    EXPECT_LT(r.bytes.size(), r.bufferLength);
    // The 8 bytes of this request would fill the first buffer of 8 exactly, so it shows the growth
    // rule right at its edge.
    if (std::string(g.name) == "kdfRecommend") {
      EXPECT_EQ(r.bufferLength, 16);  // 8, then max(2 * 8, 9)
    }
    // A request without arguments keeps the first buffer at its starting size.
    if (r.bytes.isEmpty()) {
      EXPECT_EQ(r.bufferLength, 8);
    }
  }
}

// A large byte argument is copied into the request once: the buffer grows
// once, to little more than the request, also with small fields after it.
TEST(BridgeGolden, ALargeByteArgumentIsCopiedOnce) {
  auto api = FakeNative::api();
  // The larger size is 7,680,000 bytes, an image of 1600 by 1200 with four bytes per pixel. The
  // width and height passed below do not match it, which the fake does not check.
  for (const qsizetype size : {qsizetype(64 * 1024), qsizetype(1600 * 1200 * 4)}) {
    SCOPED_TRACE(size);
    const QByteArray rgba(size, '\x7f');
    // The counter is shared with earlier tests and the previous round, so it starts again just
    // before the call.
    FakeNative::resizes = 0;
    api->coreApiVaultEncodeThumbWebp(rgba, 1, 1, 80.0f, QByteArray("icc"));
    const auto r = FakeNative::last();
    EXPECT_EQ(FakeNative::resizes, 1);
    EXPECT_LT(r.bytes.size(), r.bufferLength);
    // Growth by doubling could leave almost as much unused space as data. The limit of 512 spare
    // bytes rules that out.
    EXPECT_LE(r.bufferLength, r.bytes.size() + 512);
    // The data follows its own four-byte length.
    EXPECT_EQ(r.bytes.mid(4, size), rgba);
  }
}

TEST(BridgeGolden, AppDecoderReadsTheGoldenReplies) {
  std::map<std::string, QByteArray> rep;
  for (const auto& g : bridge_golden::kReplies) rep[g.name] = fromHex(g.hex);
  auto api = FakeNative::api();
  auto tokenizer = std::make_shared<QueryTokenizerImpl>(api, 0x1000, 0);
  auto tokens = tokenizer->tokenize("abc");
  // The port has to be read before the next call is made, since last() gives only the newest
  // request.
  post(FakeNative::last().port, rep["tokenizeReply"]);
  EXPECT_EQ(await(tokens), (std::vector<int32_t>{5, 6}));
  auto dirs = api->coreApiVaultVaultLayoutDirs();
  post(FakeNative::last().port, rep["vaultLayoutDirsReply"]);
  EXPECT_EQ(await(dirs), std::make_tuple(QString("objects"), QString("thumbs"), QString("previews")));
  auto hash = api->coreApiVaultHashPlainFile("x");
  post(FakeNative::last().port, rep["errorReply"]);
  EXPECT_EQ(failureOf<NativeCallException>(hash).message(), "oops");
}

// ------------------------------------------------------------ replies

TEST(BridgeReplies, EveryActionHasItsOutcome) {
  auto api = FakeNative::api();
  auto vault = std::make_shared<AppVaultImpl>(api, 0x2000, 0);
  auto session = std::make_shared<PdfCompressionSessionImpl>(api, 0x4000, 0);

  auto ok = api->coreApiVaultHashPlainFile("x");
  // A reply is an action byte followed by the value: 00 for success, the length 2 in four bytes
  // with the lowest first, then the two letters.
  post(FakeNative::last().port, fromHex("00 02 00 00 00 68 69 FF FF"));  // trailing bytes ignored
  EXPECT_EQ(await(ok), "hi");

  auto generation = vault->metadataGeneration();
  post(FakeNative::last().port, fromHex("00 FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(await(generation), UINT64_MAX);
  // The conversion stops at the largest signed value. A plain cast would turn this number into -1.
  EXPECT_EQ(bridge::toSigned64(await(generation)), INT64_MAX);

  auto present = vault->hasObject("x");
  // A bool byte other than 0 or 1 still reads as true.
  post(FakeNative::last().port, fromHex("00 02"));
  EXPECT_TRUE(await(present));

  struct Case {
    const char* what;
    const char* reply;
    const char* text;  // expected in what()
  };
  // Each reply breaks one rule. In "count past the end" the length says 9 while only two bytes
  // follow, and C3 28 is a UTF-8 lead byte without its continuation.
  const Case failures[] = {
      {"panic", "03 03 00 00 00 62 61 64", "bad"},
      {"close marker on a call port", "02", "close marker"},
      {"unknown action", "07", "Unsupported message (action=7)"},
      {"count past the end", "00 09 00 00 00 68 69", "runs past the end"},
      {"malformed UTF-8", "00 02 00 00 00 C3 28", "malformed UTF-8"},
      {"empty reply", "", "empty reply"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    auto f = api->coreApiVaultHashPlainFile("x");
    post(FakeNative::last().port, fromHex(c.reply));
    waitUntil([&] { return f.isFinished(); });
    // Asserted before result() is called, because a call that wrongly succeeded would throw
    // nothing and the text check would be passed over.
    ASSERT_TRUE(f.hasError());
    try {
      f.result();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // The loop above looks only at the message text, so the exception types are checked here with
  // the same kinds of reply.
  auto f = api->coreApiVaultHashPlainFile("x");
  post(FakeNative::last().port, fromHex("03 01 00 00 00 78"));
  EXPECT_EQ(failureOf<NativePanicError>(f).text(), "x");
  f = api->coreApiVaultHashPlainFile("x");
  post(FakeNative::last().port, fromHex("00 09 00 00 00 68 69"));
  failureOf<NativeRangeError>(f);
  f = api->coreApiVaultHashPlainFile("x");
  post(FakeNative::last().port, fromHex("00 02 00 00 00 C3 28"));
  failureOf<NativeFormatError>(f);

  // Enum index 8 is outside PdfCompressionStatus.
  auto info = session->info();
  post(FakeNative::last().port, fromHex("00 08 00 00 00 00 00 00 00"));
  failureOf<NativeRangeError>(info);

  // An error for a call without an error decoder quotes the raw bytes.
  auto dirs = api->coreApiVaultVaultLayoutDirs();
  post(FakeNative::last().port, fromHex("01 01 00 00 00 78"));
  const auto e = failureOf<NativeProtocolError>(dirs);
  EXPECT_NE(std::string(e.what()).find("01 00 00 00 78"), std::string::npos) << e.what();
}

// ------------------------------------------------------------ streams

TEST(BridgeStreams, EventsBeforeListeningAreKeptInOrder) {
  auto api = FakeNative::api();
  auto vault = std::make_shared<AppVaultImpl>(api, 0x2000, 0);
  struct Case {
    std::vector<const char*> messages;  // posted to the sink before anyone listens
    size_t events;
    int end;  // 0 done, 1 NativeCallException, 3 NativePanicError
  };
  // IntegrityEvent{1, 5, false, {{"\n", "", false, false}}}
  const char* event =
      "00 | 01 00 00 00 00 00 00 00 | 05 00 00 00 00 00 00 00 | 00 |"
      " 01 00 00 00 | 01 00 00 00 0A | 00 00 00 00 | 00 | 00";
  const Case cases[] = {
      {{"02"}, 0, 0},
      {{event, event, "02"}, 2, 0},
      {{event, "01 04 00 00 00 66 61 69 6C"}, 1, 1},
      {{event, "03 01 00 00 00 21"}, 1, 3},
      {{event, "02", event}, 1, 0},  // nothing after the end
  };
  for (const auto& c : cases) {
    // The baseline for the last check: after the stream ends, the reply port and the sink port
    // must both be gone.
    const size_t portsBefore = PortRegistry::instance().openPorts();
    auto stream = vault->checkIntegrity();
    const auto request = FakeNative::last();
    // The sink port is sent as decimal text after twelve bytes, the last four of which are its
    // length.
    const int64_t sink = QString::fromUtf8(request.bytes.mid(12)).toLongLong();
    ASSERT_TRUE(PortRegistry::instance().isOpen(sink));
    // The call has two ports, and a success on the reply port must not end the stream. Only the
    // sink does that here.
    post(request.port, fromHex("00"));  // the call's own reply: ignored
    for (const char* m : c.messages) {
      bridge::NlaPostedMessage msg{nullptr, 0};
      const QByteArray bytes = fromHex(m);
      msg = {reinterpret_cast<const uint8_t*>(bytes.constData()), bytes.size()};
      // The result is not checked, because one case posts an event after the close marker, when
      // the port may already refuse it.
      PortRegistry::post(sink, &msg);
    }
    testsupport::drainEvents();  // everything arrives before the listener
    auto got = collect(stream);
    EXPECT_TRUE(waitUntil([&] { return got->ended(); }));
    EXPECT_EQ(got->events.size(), c.events);
    if (!got->events.empty()) {
      // The id is the single byte 0A, which shows that the nested issue list was decoded and not
      // just counted.
      EXPECT_EQ(got->events[0].issues.at(0).id, "\n");
    }
    if (c.end == 0) {
      EXPECT_TRUE(got->done);
    }
    if (c.end == 1) {
      EXPECT_THROW(std::rethrow_exception(got->error), NativeCallException);
    }
    if (c.end == 3) {
      EXPECT_THROW(std::rethrow_exception(got->error), NativePanicError);
    }
    EXPECT_FALSE(PortRegistry::instance().isOpen(sink));
    EXPECT_EQ(PortRegistry::instance().openPorts(), portsBefore);
  }
}

TEST(BridgeStreams, ARefusedRequestAndACancelEndTheStream) {
  auto api = FakeNative::api();
  auto vault = std::make_shared<AppVaultImpl>(api, 0x2000, 0);
  // The native side refused the request before the job began.
  auto got = collect(vault->checkIntegrity());
  // Posted to the reply port and not to the sink: a failure of the call itself has to reach the
  // listener as the stream's error.
  post(FakeNative::last().port, fromHex("01 03 00 00 00 62 61 64"));
  ASSERT_TRUE(waitUntil([&] { return got->ended(); }));
  EXPECT_THROW(std::rethrow_exception(got->error), NativeCallException);

  // The listener cancels: the sink port closes and posts are refused.
  auto stream = vault->checkIntegrity();
  const int64_t sink = QString::fromUtf8(FakeNative::last().bytes.mid(12)).toLongLong();
  auto listening = collect(stream);
  listening->sub.cancel();
  // Checked without waiting, so cancel() has to close the port before it returns.
  EXPECT_FALSE(PortRegistry::instance().isOpen(sink));
  const QByteArray close = fromHex("02");
  bridge::NlaPostedMessage msg{reinterpret_cast<const uint8_t*>(close.constData()), close.size()};
  EXPECT_FALSE(PortRegistry::post(sink, &msg));

  // A disposed receiver fails the stream before anything is sent.
  const size_t sent = FakeNative::requests.size();
  vault->dispose();
  auto failed = collect(vault->checkIntegrity());  // listened to as a temporary
  ASSERT_TRUE(waitUntil([&] { return failed->ended(); }));
  EXPECT_THROW(std::rethrow_exception(failed->error), NativeHandleDisposedException);
  EXPECT_EQ(FakeNative::requests.size(), sent);
}

TEST(BridgeStreams, ThroughTheLibrary) {
  auto api = testLibrary();
  struct Case {
    const char* script;
    size_t events;
    int end;
  };
  // The native test job runs each script. The columns give the number of events and the end, coded
  // as in the stream test above: 0 done, 1 NativeCallException, 3 NativePanicError.
  const Case cases[] = {{"eef", 3, 0}, {"", 0, 0}, {"ex", 1, 1}, {"ep", 1, 3}, {"et", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The sign outside ASCII has to survive the way into the library and back in the error
    // message.
    auto got = collect(api->coreApiTestTestStream(QByteArray(c.script), QStringLiteral("job failed ✗")));
    ASSERT_TRUE(waitUntil([&] { return got->ended(); }));
    // Asserted and not just expected, because back() below needs a filled list.
    ASSERT_EQ(got->events.size(), c.events);
    if (c.events == 3) {
      EXPECT_TRUE(got->events.back().finished);
      EXPECT_EQ(got->events.back().ids,
                (std::vector<std::optional<QString>>{"0123456789abcdef0123456789abcdef", std::nullopt}));
    }
    if (c.end == 0) {
      EXPECT_TRUE(got->done);
    }
    if (c.end == 1) {
      try {
        std::rethrow_exception(got->error);
      } catch (const NativeCallException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("job failed ✗"));
      }
    }
    if (c.end == 3) {
      EXPECT_THROW(std::rethrow_exception(got->error), NativePanicError);
    }
  }
  // A listener that cancels after the first event: its port closes, the job
  // notices its posts fail and ends.
  const size_t portsBefore = PortRegistry::instance().openPorts();
  auto stream = api->coreApiTestTestStream(QByteArray("w"), QString());
  auto got = std::make_shared<Collected<ImportEvent>>();
  // The callback cancels through got, so it holds the record strongly and the subscription must
  // already be stored when the first event arrives. Record and callback now keep each other alive.
  got->sub = stream.listen([got](const ImportEvent& e) {
    got->events.push_back(e);
    got->sub.cancel();
  });
  ASSERT_TRUE(waitUntil([&] { return !got->events.empty(); }));
  EXPECT_TRUE(waitUntil([&] { return PortRegistry::instance().openPorts() == portsBefore; }));
  // Checked after the port has closed, so an event delivered in spite of the cancel would be
  // counted.
  EXPECT_EQ(got->events.size(), 1u);
  // Replaces the subscription, and with it the callback, to break the cycle so that the record can
  // be freed.
  got->sub = engine::Subscription();
}

// ------------------------------------------------------------ round trips

TEST(BridgeRoundTrip, EveryRecordTypeThroughTheLibrary) {
  auto api = testLibrary();
  // Sends a value through the library's echo and compares the decoded answer, so encoder and
  // decoder must agree on every field. The trace names the type, as all failures come from the
  // same line.
  auto echoed = [&](const auto& value) {
    SCOPED_TRACE(typeid(value).name());
    EXPECT_EQ(await(api->echo(value)), value);
  };
  // Puts the numbers at their limits and mixes set and unset optionals with non-ASCII text, so a
  // swapped field or a wrong width changes the result.
  const VaultItem item{true,
                       std::nullopt,
                       "0123456789abcdef0123456789abcdef",
                       "Ünïcødé 照片.heic",
                       false,
                       UINT64_MAX,
                       1700000000000,
                       0,
                       "fedcba9876543210fedcba9876543210",
                       INT32_MIN,
                       INT32_MAX,
                       255,
                       "a caption"};
  // Reverses the optional fields of item: what was set there is unset here and the other way
  // round.
  const VaultItem folder{std::nullopt, false, "", ".passwords", true, 0, 0, 0, std::nullopt, 0, 0, 0, ""};
  echoed(item);
  echoed(folder);
  echoed(CatalogQueryFilter{true, false, 2});
  echoed(CatalogQuerySection{7, 1700000000000});
  echoed(CatalogQueryOpen{42, 1000, {{0, 1}, {10, 2}}, {}});
  echoed(VaultNameMatch{item, -140});
  echoed(VaultNameSearch{{{item, 140}, {folder, 8}}, {folder}});
  echoed(ImportPath{"/tmp/a b/ç.jpg", 5, -1, 1, 1});
  // The length is given for the bytes that begin with zero, as a plain C string would end there.
  // The second array is longer than 65535 bytes, so a 16-bit count would not hold it.
  echoed(LiveImport{"IMG.HEIC", QByteArray("\0\1\2", 3), "IMG.MOV", QByteArray(70000, 'v'), 9, 1, 2, 1});
  // An absent id and an empty one sit side by side and must stay different.
  echoed(ImportEvent{1, 2, true, {QString("a"), std::nullopt, QString("")}});
  echoed(ExportEvent{3, 4, false, 1});
  echoed(CopyEvent{1, 1, true, 0, std::vector<QString>{"x", "y"}});
  // The same event without the list, the counterpart of the line above.
  echoed(CopyEvent{1, 1, true, 1, std::nullopt});
  echoed(RebuildEvent{5, 6, true, 7});
  echoed(IntegrityIssueInfo{"id", "detail", true, false});
  echoed(IntegrityEvent{8, 9, true, {{"a", "", false, true}}});
  echoed(KdfRecommendation{2, {0.5, 1e300, -0.0}});
  echoed(SearchHit{"hit", 0.123456f});
  echoed(GeoSet{"g", -90000000, 180000000});
  echoed(GeoSetResult{32, true});
  echoed(PhotoRecoveryInfo{"r", "i", 100, 50, true});
  echoed(SyncGcPlan{"oplog/a.snap", {"oplog/b.pvf", "objects/c.pvf"}});
  echoed(ExportSpec{"id", "/tmp/out/ü.txt"});
  echoed(PdfCompressionInfo{PdfCompressionStatus::ready, 128});
  echoed(PdfCompressionImage{12, 65535, QByteArray("\xFF\xD8\xFF", 3)});
  echoed(PdfCompressionOutput{PdfCompressionStatus::optimized, QByteArray("%PDF-"), 3});
  echoed(PdfCompressionOutput{PdfCompressionStatus::noSavings, std::nullopt, 0});
  // Covers every valid index from 0 to 7. The reply test above uses 8 as the first invalid one.
  for (int s = 0; s < 8; ++s) echoed(static_cast<PdfCompressionStatus>(s));
  echoed(std::make_tuple(QString("objects"), QString(""), QString("✓")));
  // Equal records hash equally.
  EXPECT_EQ(qHash(item), qHash(VaultItem(item)));
}

// ------------------------------------------------------------ handles

TEST(BridgeHandles, EachBorrowIsOneIncrementAndDisposeIsOnce) {
  auto api = FakeNative::api();
  // No other test uses this address, so its static counts start at zero.
  auto vault = std::make_shared<AppVaultImpl>(api, 0x7000, 0);
  for (int i = 0; i < 3; ++i) vault->list("");
  // Every call hands the native side a reference of its own at the time of sending, even though no
  // reply has come for any of the three.
  EXPECT_EQ(FakeNative::increments[0x7000], 3);
  const size_t sent = FakeNative::requests.size();
  vault->dispose();
  vault->dispose();
  EXPECT_EQ(FakeNative::decrements[0x7000], 1);
  const auto e = failureOf<NativeHandleDisposedException>(vault->list(""));
  EXPECT_EQ(e.handleClass(), "AppVault");
  EXPECT_EQ(FakeNative::requests.size(), sent);  // nothing dispatched
  EXPECT_EQ(FakeNative::increments[0x7000], 3);  // and no increment
  vault.reset();
  EXPECT_EQ(FakeNative::decrements[0x7000], 1);  // the destructor releases nothing more

  // A handle that is never disposed is released once by its destructor.
  std::make_shared<AppVaultImpl>(api, 0x7100, 0).reset();
  EXPECT_EQ(FakeNative::decrements[0x7100], 1);
}

TEST(BridgeHandles, ConcurrentDisposeThroughTheLibrary) {
  auto api = testLibrary();
  const uint64_t live = await(api->coreApiTestTestLiveHandles());
  auto handle = await(api->coreApiTestQueryTokenizerTestNew());
  // The creating call returns an interface pointer, while the calls below need the implementation
  // type. Both pointers share one object.
  auto tokenizer = std::dynamic_pointer_cast<QueryTokenizerImpl>(handle);
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(await(api->coreApiTestTestLiveHandles()), live + 1);
  EXPECT_EQ(await(api->coreApiTestQueryTokenizerTestRefCount(*tokenizer)), 2u);  // ours + the call's

  // Three calls in flight each hold a reference of their own.
  auto a = api->coreApiTestQueryTokenizerTestRefCount(*tokenizer);
  auto b = api->coreApiTestQueryTokenizerTestRefCount(*tokenizer);
  auto c = api->coreApiTestQueryTokenizerTestRefCount(*tokenizer);
  for (auto* f : {&a, &b, &c}) {
    const uint64_t n = await(*f);
    // At least our reference and that of the counting call are alive. At most the other two calls
    // still hold theirs, which makes four.
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 4u);
  }
  // Many threads dispose at once: exactly one release.
  std::vector<std::thread> threads;
  // Holds all threads back until the last one has been started, so that their dispose() calls
  // really overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      tokenizer->dispose();
    });
  go = true;
  // The threads use local variables by reference and must end before these are looked at or
  // destroyed.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(tokenizer->isDisposed());
  EXPECT_EQ(await(api->coreApiTestTestLiveHandles()), live);
  EXPECT_THROW(await(tokenizer->tokenize("x")), NativeHandleDisposedException);

  // Dropped without dispose: the destructor releases it.
  handle.reset();
  // Both pointers to the already disposed object are dropped. A second release here would upset
  // the live count that is checked next.
  tokenizer.reset();
  auto dropped = await(api->coreApiTestQueryTokenizerTestNew());
  EXPECT_EQ(await(api->coreApiTestTestLiveHandles()), live + 1);
  dropped.reset();
  EXPECT_EQ(await(api->coreApiTestTestLiveHandles()), live);
}

// ------------------------------------------------------------ free functions

TEST(BridgeFreeFunctions, ThroughTheReleaseLibrary) {
  // The free functions go through the shared NativeLib instance and fail with NativeStateError
  // before init().
  ensureInitialised();
  QTemporaryDir dir;
  QFile file(dir.filePath("a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("abc");
  // Closing writes the buffered bytes to disk. Without it the library could hash an empty file.
  file.close();
  EXPECT_EQ(await(hashPlainFile(file.fileName())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto missing = failureOf<NativeCallException>(hashPlainFile(dir.filePath("missing")));
  EXPECT_TRUE(missing.message().contains("cannot open")) << missing.what();

  // Four by four pixels with four bytes each, 64 bytes. The call with a height of 5 below would
  // need 80 and has to fail.
  const QByteArray rgba(4 * 4 * 4, '\x7f');
  const QByteArray webp = await(encodeThumbWebp(rgba, 4, 4, 80.0f));
  // A WebP file is a RIFF container, and a colour profile is stored in it as a chunk named ICCP.
  EXPECT_TRUE(webp.startsWith("RIFF"));
  const QByteArray tagged = await(encodeThumbWebp(rgba, 4, 4, std::nullopt, QByteArray("icc-profile")));
  EXPECT_TRUE(tagged.contains("ICCP"));
  failureOf<NativeCallException>(encodeThumbWebp(rgba, 4, 5, std::nullopt));

  const auto rec = await(kdfRecommend());
  EXPECT_GE(rec.tier, 1u);
  EXPECT_LE(rec.tier, 3u);
}

// A reply's byte array that runs to the end of a message held by nothing
// else takes the message's buffer instead of a copy; any other is copied
// and the message stays as it was (to be wiped).
TEST(WireReaderBytes, TheLastFieldOfAnOwnMessageMovesAndTheRestIsCopied) {
  // Builds an action byte, a four-byte count and the payload, with optional bytes behind it. The
  // readers below start at offset 1, just after the action byte.
  const auto message = [](const QByteArray& payload, const QByteArray& after) {
    QByteArray m(1, '\0');
    const int32_t n = int32_t(payload.size());
    m.append(reinterpret_cast<const char*>(&n), sizeof n);
    return m + payload + after;
  };
  const QByteArray payload(3 << 20, 'p');
  {
    QByteArray m = message(payload, {});
    // Noted before reading, since m gives its buffer away. constData() does not make a copy, so
    // the address stays comparable.
    const char* buffer = m.constData();
    bridge::WireReader reader(m, 1);
    const QByteArray got = reader.bytes();
    EXPECT_EQ(got, payload);
    // The payload begins after one action byte and four count bytes.
    EXPECT_EQ(got.constData(), buffer + 5);  // the same memory, not a copy
    EXPECT_TRUE(m.isEmpty());
    EXPECT_THROW(reader.u8(), NativeRangeError);
  }
  {
    QByteArray m = message(payload, QByteArray(1, 'x'));  // a field after it
    bridge::WireReader reader(m, 1);
    // Here the payload does not reach the end of the message, so taking the buffer would lose the
    // byte that u8() reads next.
    EXPECT_EQ(reader.bytes(), payload);
    EXPECT_EQ(reader.u8(), uint8_t('x'));
    EXPECT_EQ(m.size(), payload.size() + 6);
  }
  {
    QByteArray m = message(payload, {});
    const QByteArray shared = m;  // held twice: copied
    bridge::WireReader reader(m, 1);
    const QByteArray got = reader.bytes();
    EXPECT_EQ(got, payload);
    EXPECT_NE(got.constData(), m.constData() + 5);
    // The second holder would see any change in the shared buffer, so the message must still be
    // whole after the read.
    EXPECT_EQ(m, shared);
  }
}

}  // namespace
}  // namespace orlimar
