// The streaming vault calls through the bridge: requests decoded from bytes,
// events and ends posted to the sink port as App reads them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "nla_bridge_gen.h"
#include "nla_exports.h"
#include "storage/crypto.h"
#include "stream_handlers.h"
#include "vault/vault.h"
#include "vault_handlers.h"

namespace {

using namespace nla::bridge;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// What the library posts, per port. A port listens for a given number of
// messages (unlimited by default), then refuses like a cancelled listener.
class PostBox {
 public:
  // Stands in for App's port. The bytes are copied under the lock, so the box does not depend on
  // the message buffer after the return. False tells the sender that nobody listens. With a limit
  // of 2, the first two messages are kept and the third finds size 2 >= 2, so it and all later
  // ones are refused.
  static bool post(int64_t port, void* message) {
    auto* m = static_cast<NlaMessage*>(message);
    std::lock_guard lock(mutex());
    auto& box = boxes()[port];
    if (box.refused || box.messages.size() >= box.limit) {
      box.refused = true;
      return false;
    }
    box.messages.emplace_back(m->data, m->data + m->len);
    return true;
  }
  // Hands out a fresh number per port, and sets the limit before the caller learns the number, so
  // it is in force before the first message can arrive.
  static int64_t port(size_t limit = SIZE_MAX) {
    static std::atomic<int64_t> next{5000};
    const int64_t p = next++;
    std::lock_guard lock(mutex());
    boxes()[p].limit = limit;
    return p;
  }
  // Returns a copy and leaves the box as it is, so a port can be read more than once.
  static std::vector<Bytes> taken(int64_t port) {
    std::lock_guard lock(mutex());
    return boxes()[port].messages;
  }

 private:
  struct Box {
    std::vector<Bytes> messages;
    size_t limit = SIZE_MAX;
    bool refused = false;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<int64_t, Box>& boxes() {
    static std::map<int64_t, Box> b;
    return b;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  // The vault handlers are needed besides the stream handlers because the fixture itself opens its
  // vault through call 39. The test tier has to be allowed before that, since the constructor asks
  // for tier 0.
  static void SetUpTestSuite() {
    nla::testing::allowTestKdfTier(true);
    installVaultHandlers(handlers());
    installStreamHandlers(handlers());
    Runtime::setPost(&PostBox::post);
  }

  // Makes a vault in a folder of its own for each test. mkdtemp writes the final name over the X
  // characters, so the pattern must be a writable string. A success reply is a 0 byte followed by
  // the handle, and the test owns the one reference that comes with it.
  StreamTest() {
    std::string pattern = (fs::temp_directory_path() / "nla-streams-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    fs::create_directories(root_ + "/state");
    WireWriter w;
    w.string(root_ + "/vault");
    w.string("old password");
    w.u64(1);
    w.string(root_ + "/state");
    w.u8(1);
    w.u32(0);  // the tests' cheap key derivation
    const Bytes reply = call(39, w.data());
    EXPECT_EQ(reply.at(0), 0);
    WireReader r(reply.data() + 1, reply.size() - 1);
    vault_ = r.u64();
  }
  // Closes first, then drops the reference from the constructor, then removes the folder. Without
  // the close, the last release would leave closing to the pool, which could still be writing
  // files while they are being removed.
  ~StreamTest() override {
    WireWriter w;
    receiver(w);
    call(8, w.data());
    HandleRegistry::instance().decrement(kAppVault, vault_);
    // The overload with an error code reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Reads the port as soon as runRequest returns, so it relies on the reply being posted by then.
  // Without a reply it returns empty bytes, and a caller's at(0) then throws instead of reading
  // past the end.
  static Bytes call(int32_t id, const Bytes& request) {
    const int64_t port = PostBox::port();
    runRequest(id, port, request.data(), request.size());
    const auto replies = PostBox::taken(port);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Bytes{} : replies.front();
  }

  // Writes the receiver, borrowed for one call as App does.
  void receiver(WireWriter& w) const {
    // The call takes over one reference together with the handle value. Without the increment it
    // would use up the fixture's own, so a request written this way is good for one call only.
    HandleRegistry::instance().increment(kAppVault, vault_);
    w.u64(vault_);
  }

  // Runs a streaming call whose arguments `w` holds after the receiver;
  // returns what its sink port received.
  static std::vector<Bytes> stream(int32_t id, WireWriter& w, size_t listenFor = SIZE_MAX) {
    // The sink port travels as decimal text and must be the last argument, so everything else has
    // to be in `w` already. The job runs inside the call, which is why its messages can be
    // collected straight afterwards.
    const int64_t sink = PostBox::port(listenFor);
    w.string(std::to_string(sink));
    const Bytes reply = call(id, w.data());
    EXPECT_EQ(reply, Bytes{0});  // the call itself only says it started
    return PostBox::taken(sink);
  }

  // Reaches the vault behind the handle directly, for setup and checks that need no request.
  // Keeping the adopted handle in a member keeps the returned reference valid after this method
  // ends.
  nla::Vault& vault() {
    HandleRegistry::instance().increment(kAppVault, vault_);
    handle_ = AppVaultHandle::adopt(vault_);
    return vaultOf(handle_);
  }

  // The stream is a temporary, closed at the end of its statement, so the text is in the file
  // before the path is returned.
  std::string file(const std::string& name, const std::string& text) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  std::string root_;
  uint64_t vault_ = 0;
  AppVaultHandle handle_;
};

// Checks the stream contract: events with `finished` false, exactly one with
// `finished` true, then the end; returns the final event.
template<class E>
E finalEventOf(const std::vector<Bytes>& messages) {
  EXPECT_GE(messages.size(), 2u);
  // EXPECT only records a failure and goes on, so this return is what keeps back() from being
  // called on an empty list.
  if (messages.size() < 2) return {};
  EXPECT_EQ(messages.back(), Bytes{2});
  E last{};
  // The last message is the end, so the final event sits at index size - 2. With three messages, i
  // = 0 gives 2 != 3 and must be unfinished, i = 1 gives 3 == 3 and must be finished, and index 2
  // is left out.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].at(0), 0);
    WireReader r(messages[i].data() + 1, messages[i].size() - 1);
    const E event = Codec<E>::read(r);
    EXPECT_EQ(event.finished, i + 2 == messages.size()) << "event " << i;
    last = event;
  }
  return last;
}

// Expects the error to be the only message, so an event posted before the failure is caught too.
// For any other message the placeholder text makes the caller's comparison fail legibly.
std::string errorOf(const std::vector<Bytes>& messages) {
  EXPECT_EQ(messages.size(), 1u);
  if (messages.empty() || messages.back().at(0) != 1) return "<no error>";
  WireReader r(messages.back().data() + 1, messages.back().size() - 1);
  return r.string();
}

// A missing file costs only its own place: ids keeps the order of the paths, so the middle one is
// empty while its neighbours are imported, and done still reaches total.
TEST_F(StreamTest, ImportEndsWithOneFinalEventAndFailuresGoToTheSink) {
  const std::vector<std::string> paths = {file("a.txt", "alpha"), root_ + "/missing.txt", file("c.txt", "charlie")};
  const auto request = [&](WireWriter& w, const std::string& parent) {
    receiver(w);
    w.string(parent);
    w.i32(static_cast<int32_t>(paths.size()));
    for (const auto& p : paths) {
      w.string(p);
      w.u64(0);
      w.i32(INT32_MIN);
      w.i32(INT32_MIN);
      w.u8(1);
    }
  };
  WireWriter w;
  request(w, "");
  const auto final = finalEventOf<ImportEvent>(stream(29, w));
  ASSERT_EQ(final.ids.size(), 3u);
  EXPECT_TRUE(final.ids[0] && !final.ids[1] && final.ids[2]);
  EXPECT_EQ(final.done, final.total);
  EXPECT_EQ(vault().list("").size(), 2u);

  // A job that fails before its first event: the error, and nothing else.
  WireWriter bad;
  // The parent has the form of an id but names no folder, so the job fails before any file is
  // looked at.
  request(bad, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(errorOf(stream(29, bad)), "folder not found");
}

// The sink learns of a cancel only when a post is refused, so a job stops at an event and not in
// between. The files are many and large enough to give it events to stop at.
TEST_F(StreamTest, AListenerThatCancelsStopsTheJob) {
  WireWriter w;
  receiver(w);
  w.string("");
  w.i32(20);
  for (int i = 0; i < 20; ++i) {
    w.string(file("f" + std::to_string(i), std::string(100'000, 'x')));
    w.u64(0);
    w.i32(INT32_MIN);
    w.i32(INT32_MIN);
    w.u8(1);
  }
  const auto messages = stream(29, w, 2);  // App stops listening after two events
  EXPECT_EQ(messages.size(), 2u);
  // Only fewer than 20 is asked for, because files finished before the refused event stay in the
  // vault.
  EXPECT_LT(vault().list("").size(), 20u);

  // A rebuild cancelled before its commit point leaves the vault as it was.
  WireWriter r;
  receiver(r);
  r.string("old password");
  r.string("new password");
  EXPECT_EQ(stream(55, r, 1).size(), 1u);
  EXPECT_NO_THROW(vault().verifyPassword("old password"));
}

// The steps build on each other and must keep their order: the copy adds a second item, which is
// why the rebuild and the integrity check later count two.
TEST_F(StreamTest, EachJobReportsItsOutcomeInTheFinalEvent) {
  const Bytes alpha = {'a', 'l', 'p', 'h', 'a'};
  const std::string a = vault().importBytes("", "a.txt", alpha, 0, INT32_MIN, INT32_MIN, 6);

  WireWriter copy;
  receiver(copy);
  copy.i32(2);
  copy.string(a);
  copy.string("0123456789abcdef0123456789abcdef");
  copy.string("");
  copy.string("copy");
  const auto copied = finalEventOf<CopyEvent>(stream(10, copy));
  // One of the two ids is unknown. It is counted as failed without stopping the job, and
  // createdIds holds the one copy that was made.
  EXPECT_EQ(copied.failed, 1u);
  ASSERT_TRUE(copied.createdIds);
  ASSERT_EQ(copied.createdIds->size(), 1u);

  WireWriter out;
  receiver(out);
  out.i32(1);
  out.string(a);
  out.string(root_ + "/a.out");
  const auto exported = finalEventOf<ExportEvent>(stream(17, out));
  EXPECT_EQ(exported.failed, 0u);
  // The total of an export counts bytes, not files, so for a single file it equals the size of
  // what was written.
  EXPECT_EQ(exported.total, fs::file_size(root_ + "/a.out"));

  WireWriter wrong;
  receiver(wrong);
  wrong.string("not the password");
  wrong.string("new password");
  // A wrong password is found before the first event and changes nothing: the next rebuild still
  // starts from the old one.
  EXPECT_EQ(errorOf(stream(55, wrong)), "wrong password");

  WireWriter rebuild;
  receiver(rebuild);
  rebuild.string("old password");
  rebuild.string("new password");
  const auto rebuilt = finalEventOf<RebuildEvent>(stream(55, rebuild));
  EXPECT_EQ(rebuilt.reencrypted, 2u);
  EXPECT_NO_THROW(vault().verifyPassword("new password"));

  // Deletes the content file behind the vault's back. The catalog still lists both items, so the
  // check counts two and reports this one as missing, not as derived data.
  fs::remove(vault().objectPath(a));
  WireWriter check;
  receiver(check);
  const auto checked = finalEventOf<IntegrityEvent>(stream(7, check));
  EXPECT_EQ(checked.total, 2u);
  EXPECT_EQ(checked.checked, 2u);
  ASSERT_EQ(checked.issues.size(), 1u);
  EXPECT_EQ(checked.issues[0], (IntegrityIssueInfo{a, "content", true, false}));
}

// App waits on the stream of a streaming call, never on the call itself: a
// call refused once its sink port can be read ends that stream with the
// call's failure, exactly once, and runs nothing.
TEST_F(StreamTest, ARefusedCallEndsItsStreamWithTheSameFailure) {
  const std::string path = file("a.txt", "alpha");
  // Writes the data of one file whatever `count` says, so a count of 1000 makes the decoder run
  // out of bytes.
  const auto importOf = [&](WireWriter& w, const std::string& parent, int32_t count) {
    w.string(parent);
    w.i32(count);
    w.string(path);
    w.u64(0);
    w.i32(INT32_MIN);
    w.i32(INT32_MIN);
    w.u8(1);
  };
  // Each case writes the sink itself because its place in the request is part of what is tested.
  // `failure` needs to be only a part of the message.
  struct Case {
    const char* what;
    int32_t id;
    std::function<void(WireWriter&, const std::string& sink)> write;
    const char* failure;
  };
  const Case cases[] = {
      {"forged receiver", 7,
       [](WireWriter& w, const std::string& sink) {
         w.u64(0x0FFFFFF0);
         w.string(sink);
       },
       "stale or unknown AppVault handle"},
      {"stale receiver of an import", 29,
       [&](WireWriter& w, const std::string& sink) {
         w.u64(0x0FFFFFF1);
         importOf(w, "", 1);
         w.string(sink);
       },
       "stale or unknown AppVault handle"},
      {"malformed UTF-8 in an argument", 29,
       [&](WireWriter& w, const std::string& sink) {
         receiver(w);
         // A string of two bytes: C3 opens a two-byte sequence, but 28 is not a continuation byte
         // (80 to BF). Decoding stops here, so the arguments after it need not line up.
         w.u32(2);
         w.u8(0xC3);
         w.u8(0x28);
         importOf(w, "", 1);
         w.string(sink);
       },
       "malformed UTF-8"},
      {"list count past the end", 29,
       [&](WireWriter& w, const std::string& sink) {
         receiver(w);
         importOf(w, "", 1000);
         w.string(sink);
       },
       "runs past the end"},
      {"bytes after the sink", 7,
       [&](WireWriter& w, const std::string& sink) {
         receiver(w);
         w.string(sink);
         w.u8(0);
       },
       "1 unexpected bytes"},
      {"bytes after the sink of a rebuild", 55,
       [&](WireWriter& w, const std::string& sink) {
         receiver(w);
         w.string("old password");
         w.string("new password");
         // The second copy is the surplus. Its size depends on the number of digits in the port, 4
         // + 4 = 8 bytes for port 5000, so the expected text leaves the count out.
         w.string(sink);
         w.string(sink);
       },
       "unexpected bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t sink = PostBox::port();
    WireWriter w;
    c.write(w, std::to_string(sink));
    const Bytes reply = call(c.id, w.data());
    // Must be an ASSERT, as the checks below read the reply as an error.
    ASSERT_EQ(reply.at(0), 1);
    EXPECT_NE(errorOf({reply}).find(c.failure), std::string::npos) << errorOf({reply});
    // Comparing the whole list shows both that the failure has the same bytes as the reply and
    // that it was posted once.
    EXPECT_EQ(PostBox::taken(sink), std::vector<Bytes>{reply});
  }
  // No case may have run its job: nothing was imported, and the rebuild left the password alone.
  EXPECT_TRUE(vault().list("").empty());
  EXPECT_NO_THROW(vault().verifyPassword("old password"));
}

}  // namespace
