#include "test_hooks.h"

#include <chrono>
#include <thread>

namespace nla::bridge {

namespace {

struct TestObject {
  int value = 0;
};

// Plays a stream script, one step per byte:
//   e progress event   f final event   c close    x error(text)
//   p panic(text)      t throw(text)   i invariant failure(text)
//   w post events until the listener has gone (bounded)
void playScript(const TestStreamArgs& args, StreamSink<ImportEvent>& sink) {
  uint64_t done = 0;
  const uint64_t total = args.script.size();
  for (uint8_t step : args.script) {
    switch (step) {
      case 'e':
        sink.add(ImportEvent{++done, total, false, {}});
        break;
      case 'f':
        sink.add(ImportEvent{++done, total, true, {std::string("0123456789abcdef0123456789abcdef"), std::nullopt}});
        break;
      case 'c':
        sink.close();
        break;
      case 'x':
        sink.error(args.text);
        break;
      case 'p':
        sink.panic(args.text);
        break;
      case 't':
        throw std::runtime_error(args.text);
      case 'i':
        throw InvariantError(args.text);
      case 'w':
        for (int i = 0; i < 5000 && sink.add(ImportEvent{++done, total, false, {}}); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      default:
        throw std::invalid_argument("unknown script step");
    }
  }
}

}  // namespace

void installTestHooks(TestHandlers& h) {
  h.testStream = [](TestStreamArgs args, StreamSink<ImportEvent> sink) { playScript(args, sink); };
  h.queryTokenizerTestNew = [] { return QueryTokenizerHandle::make(std::make_shared<TestObject>()); };
  h.queryTokenizerTestRefCount = [](QueryTokenizerHandle self) { return static_cast<uint64_t>(self.strongCount()); };
  h.testLiveHandles = [] { return static_cast<uint64_t>(HandleRegistry::instance().liveCount()); };
}

}  // namespace nla::bridge
