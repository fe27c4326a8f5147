// The native half of the bridge frame: request buffers, the post function,
// the worker pool, replies and the dispatch boundary.
//
// A request is decoded and run on the pool. Whatever happens, the call's
// port gets exactly one reply:
//   0 success + result, 1 error + String, 3 panic + String.
// A streaming call that is refused (stale receiver, malformed arguments,
// trailing bytes) also ends its stream with that failure when its sink port
// can be read.
// Handlers report ordinary failures by throwing any std::exception (action
// 1, the message must not contain secrets or content) and broken internal
// invariants by throwing InvariantError (action 3).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "wire.h"

namespace nla::bridge {

// Our equivalent of a panic: an internal invariant does not hold.
class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct FunctionInfo {
  int32_t id;
  const char* name;  // as in the interface file, e.g. "AppVault.readImage"
  int receiver;      // handle kind of the receiver, -1 for none
  bool streaming;    // the sink port is the last wire value
  bool noError;      // App has no error decoder for it
};

using PostFn = bool (*)(int64_t port, void* message);

class Runtime {
 public:
  static void setPost(PostFn post);
  // Posts one message (action byte + payload); false when there is no post
  // function or the port is closed.
  static bool post(int64_t port, const std::vector<uint8_t>& message);
  // Starts the worker pool (idempotent; never again after shutdown).
  static void start();
  static bool submit(std::function<void()> task);
  // Stops posting, lets running calls finish and stops the pool.
  static void shutdown();
  static size_t poolThreads();
};

// Request buffers: App allocates them through the exports, writes the
// arguments and hands them back with the call. Each allocation carries a
// small header so the real size is known when it is wiped and freed.
uint8_t* allocateBuffer(int32_t length);
// new length 0 frees the buffer and answers null.
uint8_t* resizeBuffer(uint8_t* buffer, int32_t oldLength, int32_t newLength);

// Takes ownership of a request buffer from App.
void dispatchRequest(int32_t functionId, int64_t replyPort, uint8_t* buffer, int32_t bufferLength, int32_t usedLength);
// Decodes and runs one request on the calling thread (the pool's job; also
// used by tests and the fuzzer). Answers on replyPort.
void runRequest(int32_t functionId, int64_t replyPort, const uint8_t* data, size_t size);

// Replies on a call port.
void replyUnit(int64_t port);
void replyError(int64_t port, std::string_view message);
void replyPanic(int64_t port, std::string_view message);

template<class T>
void replyValue(int64_t port, const T& value) {
  WireWriter w;
  w.u8(0);
  Codec<T>::write(w, value);
  Runtime::post(port, w.data());
}

// Hands the handle's reference to App; when the reply cannot be posted the
// reference is dropped here instead.
template<HandleKind K>
void replyOwned(int64_t port, Handle<K> handle) {
  if (!handle) throw InvariantError("a function returned an empty handle");
  WireWriter w;
  w.u8(0);
  w.u64(handle.id());
  w.i32(handle.externalSize());
  // The reference travels with the reply: once it is posted App may drop it
  // at once on its own thread, so the handle gives it up before the post, and
  // it is dropped here only when the reply could not be posted.
  const uint64_t id = handle.transfer();
  if (!Runtime::post(port, w.data())) HandleRegistry::instance().decrement(K, id);
}

#ifdef NLA_TEST_SEAMS
// Test builds of the library answer extra ids through this hook.
using TestInvoker = bool (*)(int32_t functionId, WireReader& reader, int64_t replyPort);
void setTestInvoker(TestInvoker invoker);
#endif

// Generated: the table of functions and the per-function decoding.
const FunctionInfo* findFunction(int32_t id) noexcept;
void invokeFunction(const FunctionInfo& fn, WireReader& reader, int64_t replyPort);
// Decodes a whole request without running anything (fuzzing, tests).
void decodeRequestOnly(const FunctionInfo& fn, WireReader& reader);
size_t functionCount() noexcept;
const FunctionInfo& functionAt(size_t index) noexcept;

}  // namespace nla::bridge
