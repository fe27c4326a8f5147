/*
 * Carries requests from App to the handlers and messages back. A request buffer is allocated here
 * with a hidden header, filled by App, handed to dispatchRequest and run by runRequest on a pool
 * thread; the buffer is wiped when its last owner goes. Replies and stream messages all leave
 * through Runtime::post, which fails once shutdown has cleared the post function. The pool starts
 * on the first submit and cannot be started again after shutdown.
 */
#include "runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "nla_exports.h"
#include "stream_sink.h"
#include "worker_pool.h"

namespace nla::bridge {

namespace {

// Atomic because pool threads read it while another thread may set or clear it. Null means nothing
// can be posted.
std::atomic<PostFn> gPost{nullptr};
#ifdef NLA_TEST_SEAMS
std::atomic<TestInvoker> gTestInvoker{nullptr};
#endif

// The mutex guards both other fields. shutDown is never reset, which is what keeps start() from
// building a second pool.
struct PoolState {
  std::mutex mutex;
  std::unique_ptr<WorkerPool> pool;
  bool shutDown = false;
};

PoolState& poolState() {
  static PoolState s;
  return s;
}

// Request buffer layout: [magic u64][capacity u64][capacity bytes ...]
constexpr uint64_t kBufferMagic = 0x4e4c41425546ULL;  // "NLABUF"
// Equals the size of BufferHeader, two 64-bit fields. App's pointer is the allocation plus 16, and
// headerOf steps back by the same amount, so the two must change together.
constexpr size_t kHeader = 16;

struct BufferHeader {
  uint64_t magic;
  uint64_t capacity;
};

BufferHeader* headerOf(uint8_t* p) { return reinterpret_cast<BufferHeader*>(p - kHeader); }

bool isOurs(uint8_t* p) { return p && headerOf(p)->magic == kBufferMagic; }

void wipeAndFree(uint8_t* p) {
  BufferHeader* h = headerOf(p);
  // Clears the whole capacity, not just the used length, since App may have written more than it
  // finally declared.
  secureZero(p, h->capacity);
  h->magic = 0;
  std::free(h);
}

// A request buffer handed over by App: validated, wiped and freed here.
class OwnedRequest {
 public:
  // A null buffer with used length 0 is a valid empty request. On any error used_ stays 0.
  OwnedRequest(uint8_t* buffer, int32_t bufferLength, int32_t usedLength) {
    if (!buffer) {
      if (usedLength != 0) error_ = "request without a buffer";
      return;
    }
    if (!isOurs(buffer)) {
      // Not allocated by this library: never touch or free it.
      error_ = "request buffer was not allocated by this library";
      return;
    }
    // Taken over before the lengths are checked, so a buffer with wrong lengths is still wiped and
    // freed by the destructor.
    buffer_ = buffer;
    const uint64_t capacity = headerOf(buffer)->capacity;
    if (bufferLength < 0 || static_cast<uint64_t>(bufferLength) != capacity)
      error_ = "request buffer length does not match its allocation";
    else if (usedLength < 0 || usedLength > bufferLength)
      error_ = "request length is outside its buffer";
    else
      used_ = static_cast<size_t>(usedLength);
  }
  ~OwnedRequest() {
    if (buffer_) wipeAndFree(buffer_);
  }
  // A copy would free the same buffer a second time.
  OwnedRequest(const OwnedRequest&) = delete;
  OwnedRequest& operator=(const OwnedRequest&) = delete;

  const std::string& error() const { return error_; }
  const uint8_t* data() const { return buffer_; }
  size_t size() const { return used_; }

 private:
  uint8_t* buffer_ = nullptr;
  size_t used_ = 0;
  std::string error_;
};

// The text is made valid UTF-8 first because exception messages can hold arbitrary bytes.
void postText(int64_t port, uint8_t action, std::string_view text) {
  WireWriter w;
  w.u8(action);
  w.string(toValidUtf8(text));
  Runtime::post(port, w.data());
}

}  // namespace

void Runtime::setPost(PostFn post) { gPost.store(post); }

bool Runtime::post(int64_t port, const std::vector<uint8_t>& message) {
  PostFn post = gPost.load();
  if (!post) return false;
  // The message only points into the caller's vector, so the post function has to copy the bytes
  // before it returns.
  NlaMessage msg{message.data(), static_cast<int64_t>(message.size())};
  return post(port, &msg);
}

void Runtime::start() {
  auto& s = poolState();
  std::lock_guard lock(s.mutex);
  if (s.pool || s.shutDown) return;
  // hardware_concurrency may answer 0 when the count is unknown; that gives 4 threads, while 16
  // cores give 16.
  const size_t threads = std::max<size_t>(4, std::thread::hardware_concurrency());
  s.pool = std::make_unique<WorkerPool>(threads);
}

bool Runtime::submit(std::function<void()> task) {
  // Called before the lock below because start() takes the same non-recursive mutex. A shutdown
  // may slip in between, hence the second look at s.pool.
  start();
  auto& s = poolState();
  std::lock_guard lock(s.mutex);
  return s.pool && s.pool->submit(std::move(task));
}

// Posting is switched off first, so replies of calls still running are dropped. The pool is moved
// out and stopped without the lock; otherwise a running task that calls submit would block on the
// mutex while stop waits for that task.
void Runtime::shutdown() {
  gPost.store(nullptr);
  std::unique_ptr<WorkerPool> pool;
  {
    auto& s = poolState();
    std::lock_guard lock(s.mutex);
    s.shutDown = true;
    pool = std::move(s.pool);
  }
  if (pool) pool->stop();
}

size_t Runtime::poolThreads() {
  auto& s = poolState();
  std::lock_guard lock(s.mutex);
  return s.pool ? s.pool->threadCount() : 0;
}

uint8_t* allocateBuffer(int32_t length) {
  if (length < 0) return nullptr;
  // Zeroed memory, header included. Length 0 still gives a non-null buffer, with capacity 0.
  auto* h = static_cast<BufferHeader*>(std::calloc(1, kHeader + static_cast<size_t>(length)));
  if (!h) return nullptr;
  h->magic = kBufferMagic;
  h->capacity = static_cast<uint64_t>(length);
  return reinterpret_cast<uint8_t*>(h) + kHeader;
}

uint8_t* resizeBuffer(uint8_t* buffer, int32_t oldLength, int32_t newLength) {
  if (buffer && !isOurs(buffer)) return nullptr;
  if (newLength <= 0) {
    if (buffer) wipeAndFree(buffer);
    return nullptr;
  }
  uint8_t* bigger = allocateBuffer(newLength);
  if (!bigger) return nullptr;  // the old buffer stays valid
  if (buffer) {
    // Copies no more than the smallest of the real capacity, the claimed old length and the new
    // length: capacity 64, claimed 100, new 256 keeps 64 bytes, and the rest stays zero.
    const uint64_t keep = std::min<uint64_t>(
        {headerOf(buffer)->capacity, static_cast<uint64_t>(std::max(oldLength, 0)), static_cast<uint64_t>(newLength)});
    std::copy_n(buffer, keep, bigger);
    wipeAndFree(buffer);
  }
  return bigger;
}

#ifdef NLA_TEST_SEAMS
void setTestInvoker(TestInvoker invoker) { gTestInvoker.store(invoker); }
#endif

void dispatchRequest(int32_t functionId, int64_t replyPort, uint8_t* buffer, int32_t bufferLength, int32_t usedLength) {
  // Shared because std::function needs a copyable task and OwnedRequest is not copyable. The
  // buffer is checked here, but an error is posted from the pool.
  auto request = std::make_shared<OwnedRequest>(buffer, bufferLength, usedLength);
  Runtime::submit([functionId, replyPort, request] {
    if (!request->error().empty()) {
      replyError(replyPort, "malformed request: " + request->error());
      return;
    }
    runRequest(functionId, replyPort, request->data(), request->size());
  });
  // When the pool is stopping the task is dropped and the buffer freed.
}

namespace {

// The sink port of a streaming request that was refused: where decoding got
// to it (a later check failed), else at the request's end.
std::optional<int64_t> refusedSinkPort(const FunctionInfo& fn, const uint8_t* data, size_t size) {
  // A fresh reader starts again at the first byte; the one that failed may have stopped anywhere.
  WireReader reader(data, size);
  try {
    decodeRequestOnly(fn, reader);
  } catch (const std::exception&) {}
  if (const auto port = reader.lastSinkPort()) return port;
  return trailingSinkPort(data, size);
}

}  // namespace

void runRequest(int32_t functionId, int64_t replyPort, const uint8_t* data, size_t size) {
  const FunctionInfo* fn = findFunction(functionId);
  const std::string name = fn ? fn->name : "function " + std::to_string(functionId);
  // A refused call is answered on its port. App waits on a streaming call's
  // stream, not on the call, so that stream gets the same failure as its end.
  // A refusal always comes before the handler's sink exists: this is the
  // stream's only end.
  const auto refuse = [&](uint8_t action, std::string_view text) {
    postText(replyPort, action, text);
    if (!fn || !fn->streaming) return;
    if (const auto port = refusedSinkPort(*fn, data, size)) {
      // sendSinkEnd marks this sink as ended, so its destructor does not send a close message as
      // well.
      SinkState sink(*port);
      sendSinkEnd(sink, action, text);
    }
  };
  try {
    WireReader reader(data, size);
    if (fn) {
      invokeFunction(*fn, reader, replyPort);
      return;
    }
#ifdef NLA_TEST_SEAMS
    // Reached only by ids that the function table does not know, and true means the hook has taken
    // care of the reply.
    if (TestInvoker test = gTestInvoker.load(); test && test(functionId, reader, replyPort)) return;
#endif
    replyError(replyPort, "unknown function id " + std::to_string(functionId));
  } catch (const DecodeError& e) {
    refuse(1, "malformed request for " + name + ": " + e.what());
  } catch (const InvariantError& e) {
    // InvariantError is itself a std::exception, so this clause must stay ahead of the general one
    // or action 3 would become 1.
    refuse(3, e.what());
  } catch (const std::exception& e) {
    refuse(1, e.what());
  } catch (...) {  // refused to the caller
    refuse(3, name + " failed with an unexpected exception");
  }
}

void replyUnit(int64_t port) {
  const std::vector<uint8_t> ok{0};
  Runtime::post(port, ok);
}

void replyError(int64_t port, std::string_view message) { postText(port, 1, message); }

void replyPanic(int64_t port, std::string_view message) { postText(port, 3, message); }

// A sink dropped without an end still closes its stream with action 2, so App is not left waiting.
SinkState::~SinkState() {
  if (!isEnded()) {
    const std::vector<uint8_t> closeMessage{2};
    send(closeMessage, true);
  }
}

bool SinkState::send(const std::vector<uint8_t>& message, bool ends) {
  // Held across the post so that messages keep their order and none follows the end. The first end
  // wins even if it is not delivered, and one failed post turns listening off for good.
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  if (ends) ended_ = true;
  if (!listening_) return false;
  const bool delivered = Runtime::post(port_, message);
  if (!delivered) listening_ = false;
  return delivered;
}

bool SinkState::isListening() const {
  std::lock_guard lock(mutex_);
  return listening_ && !ended_;
}

bool SinkState::isEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void sendSinkEnd(SinkState& state, uint8_t action, std::string_view text) {
  WireWriter w;
  w.u8(action);
  // Action 2 is a plain close without text; the others carry a string.
  if (action != 2) w.string(toValidUtf8(text));
  state.send(w.data(), true);
}

}  // namespace nla::bridge
