// The native end of a stream: events, then exactly one end (close, error or
// panic). Copies share one state; when the last copy goes away without an
// end the stream is closed, so App never waits forever.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime.h"
#include "wire.h"

namespace nla::bridge {

class SinkState {
 public:
  explicit SinkState(int64_t port) : port_(port) {}
  ~SinkState();
  SinkState(const SinkState&) = delete;
  SinkState& operator=(const SinkState&) = delete;

  // Posts one message in order with the others; ends the stream when
  // `ends`. False when the stream already ended or the listener is gone.
  bool send(const std::vector<uint8_t>& message, bool ends);
  bool isListening() const;
  bool isEnded() const;
  int64_t port() const noexcept { return port_; }

 private:
  const int64_t port_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  bool listening_ = true;
};

void sendSinkEnd(SinkState& state, uint8_t action, std::string_view text);

template<class E>
class StreamSink {
 public:
  explicit StreamSink(int64_t port) : state_(std::make_shared<SinkState>(port)) {}

  // Posts one event; false when the listener has gone (a job may stop early,
  // unless stopping half-way would do harm) or the stream already ended.
  bool add(const E& event) {
    WireWriter w;
    w.u8(0);
    Codec<E>::write(w, event);
    return state_->send(w.data(), false);
  }
  // Ends the stream with a failure (App: NativeCallException(message)).
  void error(std::string_view message) { sendSinkEnd(*state_, 1, message); }
  // Ends the stream with a broken invariant (App: NativePanicError).
  void panic(std::string_view message) { sendSinkEnd(*state_, 3, message); }
  // Ends the stream normally.
  void close() { sendSinkEnd(*state_, 2, {}); }

  bool isListening() const { return state_->isListening(); }
  bool isEnded() const { return state_->isEnded(); }
  int64_t port() const noexcept { return state_->port(); }

 private:
  std::shared_ptr<SinkState> state_;
};

// Runs a stream job: a failure that escapes it ends the stream with an error
// (or a panic for a broken invariant) unless the stream already ended.
template<class E, class F>
void runStream(StreamSink<E>& sink, F&& body) {
  try {
    body();
  } catch (const InvariantError& e) {
    sink.panic(e.what());
  } catch (const std::exception& e) {
    sink.error(e.what());
  } catch (...) {  // the sink reports the panic
    sink.panic("stream job failed with an unexpected exception");
  }
}

}  // namespace nla::bridge
