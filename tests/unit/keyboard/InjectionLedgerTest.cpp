#include "platform/linux/keyboard/InjectionLedger.h"

#include <gtest/gtest.h>

namespace talvex::x11 {
namespace {

class InjectionLedgerTest : public ::testing::Test {
protected:
    InjectionLedger::Clock::time_point now{};
    InjectionLedger ledger{std::chrono::milliseconds(1000), [this] { return now; }};
};

TEST_F(InjectionLedgerTest, ConsumesEachRecordedKeyOnceAndOnlyInItsDirection) {
    ledger.record(37, true);
    ledger.record(55, true);
    ledger.record(55, false);
    ledger.record(37, false);
    EXPECT_TRUE(ledger.consume(55, true));
    EXPECT_FALSE(ledger.consume(55, true)); // once only
    EXPECT_FALSE(ledger.consume(38, true)); // never injected
    EXPECT_TRUE(ledger.consume(37, true));
    EXPECT_TRUE(ledger.consume(37, false));
    EXPECT_TRUE(ledger.consume(55, false));
    EXPECT_FALSE(ledger.consume(37, false));
    EXPECT_EQ(ledger.pending(), 0u);
}

TEST_F(InjectionLedgerTest, RepeatedKeysAreCountedOneByOne) {
    ledger.record(55, true);
    ledger.record(55, true);
    EXPECT_TRUE(ledger.consume(55, true));
    EXPECT_TRUE(ledger.consume(55, true));
    EXPECT_FALSE(ledger.consume(55, true));
}

TEST_F(InjectionLedgerTest, UnclaimedEntriesExpireSoTheyCannotSwallowALaterForeignKey) {
    ledger.record(37, true);
    now += std::chrono::milliseconds(999);
    ledger.record(38, true);
    EXPECT_EQ(ledger.pending(), 2u);
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(ledger.consume(37, true)); // a remote-desktop Ctrl a second later is the user's
    EXPECT_TRUE(ledger.consume(38, true));
}

// A burst longer than the ledger holds keeps the newest keys: those are the ones whose echo is still
// on its way, while the oldest have most likely come back already.
TEST_F(InjectionLedgerTest, HoldsAtMostItsCapacityDroppingTheOldest) {
    const std::uint32_t first = 1000;
    const auto last = static_cast<std::uint32_t>(first + InjectionLedger::capacity);
    for (std::uint32_t key = first; key <= last; ++key) {
        ledger.record(key, true);
    }
    EXPECT_EQ(ledger.pending(), InjectionLedger::capacity);
    EXPECT_FALSE(ledger.consume(first, true)) << "the oldest entry was kept";
    EXPECT_TRUE(ledger.consume(last, true)) << "the newest entry was dropped";
    EXPECT_TRUE(ledger.consume(first + 1, true));
}

TEST(InjectionLedgerProcessWide, IsOneLedger) {
    EXPECT_EQ(InjectionLedger::processWide(), InjectionLedger::processWide());
    EXPECT_NE(InjectionLedger::processWide(), nullptr);
}

} // namespace
} // namespace talvex::x11
