// Item names and request forms of the AppVault calls through the bridge:
// every writer refuses a name that could escape a folder or hide in a
// listing, names an older version stored stay usable, and a request may
// leave off the arguments declared with a default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "stream_handlers.h"
#include "vault/job_steps.h"
#include "vault_bridge_fixture.h"

namespace {

using namespace nla::bridge;
using namespace nla::bridge::testing;
namespace fs = std::filesystem;

constexpr char kSlash[] = "name must not contain /";
constexpr char kControl[] = "name must not contain control characters";
constexpr char kTooLong[] = "name must be at most 255 bytes";

// count copies of piece, then tail.
std::string repeated(const std::string& piece, size_t count, const std::string& tail = {}) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out + tail;
}

struct BadName {
  std::string name;
  std::string problem;  // the core's invalid-argument message
};

const std::vector<BadName>& badNames() {
  static const std::vector<BadName> names = {
      {"", "name must not be empty"},
      {".", "name must not be . or .."},
      {"..", "name must not be . or .."},
      {"../../evil.txt", kSlash},
      {"a/b.txt", kSlash},
      {"/etc/passwd", kSlash},
      {"line\nbreak.txt", kControl},
      {"tab\t.txt", kControl},
      {std::string("nul\0.txt", 8), kControl},
      {"\x1b[31mred.txt", kControl},
      {"del\x7f.txt", kControl},
      {"next\xc2\x85line.txt", kControl},  // U+0085, a C1 control
      // No file of such a name can be written on Linux (exports, shares).
      {repeated("n", 252, ".txt"), kTooLong},        // 256 bytes
      {repeated("n", 253, "\xc3\xa9.t"), kTooLong},  // "é" takes bytes 254 and 255, ".t" 256 and 257
      {repeated("\xe6\x97\xa5", 84, "\xe6\x97\xa5\xe6\x97\xa5"), kTooLong},  // 86 CJK characters, 258 bytes
  };
  return names;
}

class ItemNamesTest : public VaultBridgeTest {
 protected:
  static void SetUpTestSuite() {
    VaultBridgeTest::SetUpTestSuite();
    installStreamHandlers(handlers());
  }

  Bytes importBytes(const std::string& name, uint64_t vault = 0) {
    WireWriter w;
    receiver(w, vault);
    w.string("");
    w.string(name);
    w.bytes(reinterpret_cast<const uint8_t*>("hi"), 2);
    w.u64(0);
    w.i32(INT32_MIN);
    w.i32(INT32_MIN);
    w.u8(6);
    return call(27, w);
  }
  Bytes createFolder(const std::string& name, uint64_t vault = 0) {
    WireWriter w;
    receiver(w, vault);
    w.string("");
    w.string(name);
    return call(11, w);
  }
  Bytes rename(const std::string& id, const std::string& name) {
    WireWriter w;
    receiver(w);
    w.string(id);
    w.string(name);
    return call(58, w);
  }
  // The root's children: all of them (list), or those hidden mode `mode` admits (listVisible).
  std::vector<VaultItem> list(std::optional<uint8_t> mode = std::nullopt) {
    WireWriter w;
    receiver(w);
    w.string("");
    if (mode) w.u8(*mode);
    return value<std::vector<VaultItem>>(call(mode ? 34 : 31, w));
  }
  std::set<std::string> listedNames() {
    std::set<std::string> names;
    for (const VaultItem& item : list()) names.insert(item.name);
    return names;
  }

  // The outcome of a one-input import stream: its error, "refused" when its
  // final event has no id for the input, "" when it imported it.
  static std::string importOutcome(const std::vector<Bytes>& messages) {
    for (const Bytes& m : messages) {
      if (m.at(0) == 1) return errorOf(m);
      if (m.at(0) != 0) continue;
      WireReader r(m.data() + 1, m.size() - 1);
      const auto event = Codec<ImportEvent>::read(r);
      if (event.finished) return event.ids.size() == 1 && event.ids[0] ? "" : "refused";
    }
    return "no final event";
  }
};

// Each writer, given one name: the core's refusal, or "" when it accepted it.
TEST_F(ItemNamesTest, EveryWriterRefusesEveryNameThatCouldEscapeOrHide) {
  const std::string copied = value<std::string>(importBytes("copy me.txt"));
  const std::string renamed = value<std::string>(importBytes("rename me.txt"));
  fs::create_directories(root_ + "/in");

  const auto importLive = [&](const BadName& b, LiveImport live) {
    live.latE6 = live.lonE6 = INT32_MIN;
    WireWriter w;
    receiver(w);
    w.string("");
    w.count(1);
    Codec<LiveImport>::write(w, live);
    const std::string outcome = importOutcome(stream(28, w));
    return outcome == "refused" ? b.problem : outcome;
  };
  struct Writer {
    const char* name;
    std::function<std::string(const BadName&)> write;
  };
  const Writer writers[] = {
      {"importBytes", [&](const BadName& b) { return errorOf(importBytes(b.name)); }},
      {"createFolder", [&](const BadName& b) { return errorOf(createFolder(b.name)); }},
      {"rename", [&](const BadName& b) { return errorOf(rename(renamed, b.name)); }},
      {"importMany",
       [&](const BadName& b) {
         // A path's last segment never holds a slash: the file is imported under its own name.
         if (b.name.find('/') != std::string::npos) return b.problem;
         // Nor more than 255 bytes: Linux makes no such file.
         if (b.problem == kTooLong) return b.problem;
         const std::string path = root_ + "/in/" + b.name;
         if (b.problem == kControl && b.name.find('\0') == std::string::npos) std::ofstream(path) << "x";
         WireWriter w;
         receiver(w);
         w.string("");
         w.count(1);
         Codec<ImportPath>::write(w, ImportPath{path, 0, INT32_MIN, INT32_MIN, 2});
         const std::vector<Bytes> messages = stream(29, w);
         const std::string outcome = importOutcome(messages);
         if (b.problem == kControl && outcome.empty()) {
           // A file's own name comes in without its control characters.
           const std::string clean = nla::catalog::withoutControls(b.name);
           EXPECT_TRUE(listedNames().count(clean)) << clean;
           for (const VaultItem& item : list())
             if (item.name == clean) {
               WireWriter d;
               receiver(d);
               d.string(item.id);
               call(13, d);
             }
           return b.problem;
         }
         return outcome == "refused" ? b.problem : outcome;
       }},
      {"importLiveMany (image)",
       [&](const BadName& b) {
         return importLive(b, {b.name, {1}, "live.mov", {2}});
       }},
      {"importLiveMany (video)",
       [&](const BadName& b) {
         return importLive(b, {"live.heic", {1}, b.name, {2}});
       }},
      {"copyMany (suffix)",
       [&](const BadName& b) {
         // The suffix follows a stem, so only a slash or a control character can harm.
         if (b.problem != kSlash && b.problem != kControl) return b.problem;
         WireWriter w;
         receiver(w);
         w.count(1);
         w.string(copied);
         w.string("");
         w.string(b.name);
         const auto messages = stream(10, w);
         const std::string error = messages.empty() ? "" : errorOf(messages.back());
         return error.rfind("copy suffix: ", 0) == 0 ? error.substr(13) : error;
       }},
  };
  const std::set<std::string> before = listedNames();
  for (const Writer& writer : writers) {
    for (const BadName& bad : badNames()) {
      SCOPED_TRACE(std::string(writer.name) + " of \"" + bad.name + "\"");
      EXPECT_EQ(writer.write(bad), bad.problem);
    }
  }
  EXPECT_EQ(listedNames(), before);
}

// Names up to 255 bytes of UTF-8 are taken by every writer that names an item, whatever
// characters fill them; the core counts bytes, not characters.
TEST_F(ItemNamesTest, NamesUpTo255BytesAreTaken) {
  const std::string renamed = value<std::string>(importBytes("rename me.txt"));
  const std::vector<std::string> names = {
      repeated("a", 250, ".txt"),                        // 254 bytes
      repeated("b", 251, ".txt"),                        // 255 bytes
      repeated("c", 249, "\xc3\xa9.txt"),                // 255 bytes, "é" at 250 and 251
      repeated("\xe6\x97\xa5", 85),                      // 85 CJK characters, 255 bytes
      repeated("\xf0\x9f\x93\xb7", 63, "\xe6\x97\xa5"),  // 63 emoji and one CJK character, 255 bytes
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const std::string file = value<std::string>(importBytes(name));
    EXPECT_FALSE(file.empty());
    EXPECT_FALSE(value<std::string>(createFolder(name)).empty());
    EXPECT_EQ(rename(renamed, name), Bytes{0});
    EXPECT_TRUE(listedNames().count(name));
    WireWriter del;
    receiver(del);
    del.string(file);
    EXPECT_EQ(call(13, del), Bytes{0});
  }
}

// A name an older version wrote reaches this device through the shared
// folder's log: it is merged as it was written (refusing it would hide the
// item or stall the log), listed, readable, and can be renamed to a name the
// writers accept, or deleted.
TEST_F(ItemNamesTest, NamesAnOlderVersionStoredStayListedRenamableAndDeletable) {
  const uint64_t other = open(2);
  std::map<std::string, std::string> stored;  // id -> name
  nla::testing::writeUncheckedNames(true);
  for (const BadName& bad : badNames()) {
    if (bad.name.empty()) continue;  // no version stored an empty name
    stored[value<std::string>(importBytes(bad.name, other))] = bad.name;
  }
  const std::string folder = value<std::string>(createFolder("photos/..", other));
  stored[folder] = "photos/..";
  nla::testing::writeUncheckedNames(false);

  WireWriter pull;
  receiver(pull);
  EXPECT_TRUE(value<bool>(call(48, pull)));
  // Listed everywhere; only a leading dot hides a name, as it always did.
  for (const std::optional<uint8_t> mode :
       {std::optional<uint8_t>(), std::optional<uint8_t>(1), std::optional<uint8_t>(0)}) {
    std::map<std::string, std::string> listed, expected;
    for (const VaultItem& item : list(mode))
      if (stored.count(item.id)) listed[item.id] = item.name;
    for (const auto& [id, name] : stored)
      if (mode != 0 || name[0] != '.') expected[id] = name;
    EXPECT_EQ(listed, expected) << "hidden mode " << (mode ? int(*mode) : -1);
  }

  int n = 0;
  for (const auto& [id, name] : stored) {
    SCOPED_TRACE(name);
    if (id != folder) {
      WireWriter read;
      receiver(read);
      read.string(id);
      EXPECT_EQ(value<Bytes>(call(50, read)), (Bytes{'h', 'i'}));
    }
    EXPECT_FALSE(errorOf(rename(id, name)).empty());  // its own name is refused now
    if (++n % 2) {
      const std::string good = "renamed " + std::to_string(n) + ".txt";
      EXPECT_EQ(rename(id, good), Bytes{0});
      EXPECT_TRUE(listedNames().count(good));
    } else {
      WireWriter del;
      receiver(del);
      del.string(id);
      EXPECT_EQ(call(13, del), Bytes{0});
      for (const VaultItem& item : list()) EXPECT_NE(item.id, id);
    }
  }
}

// searchNames with the four arguments App's callers send: the trailing limit,
// declared with a default, may be left off.
TEST_F(ItemNamesTest, SearchNamesTakesItsFourArgumentsAlone) {
  value<std::string>(importBytes("holiday.jpg"));
  value<std::string>(importBytes("notes.txt"));
  for (const bool withAbsentLimit : {false, true}) {
    SCOPED_TRACE(withAbsentLimit);
    WireWriter w;
    receiver(w);
    w.string("");
    w.string("holi");
    w.boolean(true);
    w.u8(1);
    if (withAbsentLimit) w.u8(0);
    const auto found = value<VaultNameSearch>(call(62, w));
    ASSERT_EQ(found.matches.size(), 1u);
    EXPECT_EQ(found.matches[0].item.name, "holiday.jpg");
  }
}

}  // namespace
