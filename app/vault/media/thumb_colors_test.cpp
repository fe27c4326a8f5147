// The session's table of thumbnail colours: loading the stored copy,
// background fills, saving, forgetting and resetting.
#include <gtest/gtest.h>

#include "vault/media/testkit/media_test_support.h"
#include "vault/testkit/test_vault.h"
#include "vault/media/thumb_colors.h"

namespace orlimar {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Members are declared in the order they depend on each other: table_ keeps references to clock_
// and importing_, so both must be built before it and destroyed after it.
class ThumbColors : public ::testing::Test {
 protected:
  // Passes the fake clock along, because a backfill pauses on that clock between chunks.
  template<class T>
  decltype(auto) run(const engine::Future<T>& f) {
    return settle(f, &clock_);
  }
  // An empty string stands for a blob that was not written.
  QString stored() const {
    const auto it = vault_->blobs.find(kThumbColorsBlobName);
    return it == vault_->blobs.end() ? QString() : QString::fromUtf8(it->second);
  }

  engine::FakeClock clock_;
  engine::ValueNotifier<bool> importing_{false};
  ThumbColorTable table_{clock_, importing_};
  std::shared_ptr<TestVault> vault_ = std::make_shared<TestVault>();
};

TEST_F(ThumbColors, LoadsTheStoredTableOnce) {
  vault_->blobs[kThumbColorsBlobName] = "a\t12ab34\nb\t0\n";
  const engine::Future<void> first = table_.load(vault_);
  // Asked for before the first load is settled, so this shows that the future itself is shared,
  // not just its result.
  EXPECT_EQ(table_.load(vault_), first);
  run(first);
  EXPECT_EQ(table_.colorOf("a"), 0x12ab34u);
  EXPECT_EQ(table_.black(), QSet<QString>{"b"});
  EXPECT_FALSE(table_.isDirty());
  EXPECT_EQ(vault_->callCount("getNamedBlob"), 1);

  // Not UTF-8: ignored. A reset allows a new load.
  table_.reset();
  // The first line alone would decode, but the bytes ff fe make the whole blob invalid, so "c"
  // must not appear either.
  vault_->blobs[kThumbColorsBlobName] = QByteArray("c\t1\n\xff\xfe", 6);
  run(table_.load(vault_));
  EXPECT_EQ(table_.colors().size(), 0);
  EXPECT_EQ(vault_->callCount("getNamedBlob"), 2);
}

TEST_F(ThumbColors, BackfillsInChunksAndSavesLater) {
  std::vector<QString> ids;
  for (int i = 0; i < 600; ++i) {
    const QString id = QString::number(i);
    ids.push_back(id);
    // Ids 7, 107, 207, 307, 407 and 507 get no colour, which leaves 594 of the 600 for the saved
    // table. Id 3 becomes black once its high byte is masked off.
    if (i % 100 != 7) vault_->colors[id] = i == 3 ? 0xff000000u : uint32_t(0x010203 + i);  // high bits are dropped
  }
  table_.forget("3");  // unknown: nothing to do
  run(table_.backfill(vault_, ids));
  ASSERT_EQ(vault_->colorRequests.size(), 3u);
  EXPECT_EQ(vault_->colorRequests[0].size(), 256u);
  // 600 ids less two full chunks of 256 leave 88.
  EXPECT_EQ(vault_->colorRequests[2].size(), 88u);
  EXPECT_EQ(table_.colorOf("1"), 0x010204u);
  EXPECT_EQ(table_.colorOf("3"), 0u);
  EXPECT_EQ(table_.black(), QSet<QString>{"3"});
  EXPECT_TRUE(table_.misses().contains("107"));
  EXPECT_FALSE(table_.colorOf("107"));

  // Known ids and misses are not asked again.
  run(table_.backfill(vault_, {"1", "107", "3"}));
  // All three ids are filtered out before a chunk is formed, so the vault sees no request.
  EXPECT_EQ(vault_->colorRequests.size(), 3u);

  // The save waits for 5 s of quiet, then writes the table in its order.
  clock_.advance(milliseconds(4900));
  EXPECT_EQ(vault_->callCount("putNamedBlob"), 0);
  clock_.advance(milliseconds(200));
  engine::testkit::pumpEvents();
  ASSERT_EQ(vault_->callCount("putNamedBlob"), 1);
  // The lines follow the order of the request, and the colours show no leading zeros: 0x010203 is
  // written as 10203.
  EXPECT_TRUE(stored().startsWith(QStringLiteral("0\t10203\n1\t10204\n2\t10205\n3\t0\n")));
  EXPECT_EQ(decodeThumbColors(stored()).size(), 594);
  EXPECT_FALSE(table_.isDirty());

  // Forgetting a black item asks for it again.
  table_.forget("3");
  EXPECT_TRUE(table_.isDirty());
  run(table_.backfill(vault_, {"3"}));
  EXPECT_EQ(vault_->colorRequests.back(), std::vector<QString>{"3"});
}

TEST_F(ThumbColors, BackfillWaitsForImports) {
  vault_->colors["a"] = 0xabcdef;
  importing_.setValue(true);
  const engine::Future<void> fill = table_.backfill(vault_, {"a"});
  // Longer than the 2000 ms import wait, so the backfill has had time to look at the flag again
  // and must still hold back.
  clock_.advance(milliseconds(6000));
  engine::testkit::pumpEvents();
  EXPECT_TRUE(vault_->colorRequests.empty());
  importing_.setValue(false);
  run(fill);
  EXPECT_EQ(table_.colorOf("a"), 0xabcdefu);
}

TEST_F(ThumbColors, ResetDropsLateResultsAndPendingSaves) {
  engine::Promise<std::vector<std::optional<uint32_t>>> held;
  // The answer is held back so that the reset falls between the request and its result. The
  // backfill must still finish, but without storing the colour.
  vault_->colorsHook = [&](const std::vector<QString>&) { return held.future(); };
  const engine::Future<void> fill = table_.backfill(vault_, {"a"});
  engine::testkit::pumpEvents();
  table_.reset();
  held.setValue({0x123456});
  run(fill);
  EXPECT_FALSE(table_.colorOf("a"));
  EXPECT_FALSE(table_.isDirty());

  // A backfill's pending save is cancelled by a reset.
  vault_->colorsHook = nullptr;
  vault_->colors["b"] = 0x111111;
  run(table_.backfill(vault_, {"b"}));
  table_.reset();
  // Goes past the 5000 ms delay, so a save that was still armed would show up as a write.
  clock_.advance(milliseconds(6000));
  engine::testkit::pumpEvents();
  EXPECT_EQ(vault_->callCount("putNamedBlob"), 0);
}

TEST_F(ThumbColors, FailedSaveIsRetried) {
  vault_->colors["a"] = 0x0000ff;
  run(table_.backfill(vault_, {"a"}));
  vault_->blobWritesFail = true;
  run(table_.save(vault_));
  EXPECT_TRUE(table_.isDirty());
  vault_->blobWritesFail = false;
  run(table_.save(vault_));
  EXPECT_EQ(stored(), QStringLiteral("a\tff\n"));
  EXPECT_FALSE(table_.isDirty());
  run(table_.save(vault_));  // nothing changed: nothing written
  // The two calls are the failed write and its retry. The third save finds the table unchanged and
  // returns before reaching the vault.
  EXPECT_EQ(vault_->callCount("putNamedBlob"), 2);
}

}  // namespace
}  // namespace orlimar
