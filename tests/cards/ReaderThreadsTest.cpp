// Both readers under concurrent commands and a shutdown during a slow command, on every binding.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ReaderFixture.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"

namespace varnelle::testing {
namespace {

using namespace std::chrono_literals;
using ReaderThreadsTest = ReaderFixture;

TEST_P(ReaderThreadsTest, ConcurrentCommandsNeverOverlapInTheComponent) {
    auto& a = backend_->CardA();
    auto& b = backend_->CardB();
    a.SetDelay(20us);
    b.SetDelay(20us);
    b.Load({{"InitReader", {Outcome::Text("0|")}}, {"WriteCardInfo", {Outcome::Text("0")}}});
    TElecReader elec(backend_->Elec());
    TYhReader yh(backend_->Yh());
    std::atomic<int> failedReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string msg, otherinfo, cardmes;
                if (elec.ReadCyCard(msg, otherinfo) != 0) ++failedReads;
                if (yh.ReadSqbCard(msg, otherinfo, cardmes) != 0) ++failedReads;
                // Writes may find reader A released by another thread; only overlap matters here.
                elec.WriteCyCard("ef1=x&");
                yh.WriteSqbCard("cardinfo=x&");
                if ((i + t) % 7 == 0) elec.Release();
                if ((i + t) % 5 == 0) yh.CloseReader();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failedReads.load(), 0);
    EXPECT_FALSE(a.Overlapped());
    EXPECT_FALSE(b.Overlapped());
}

// A reader A read held inside ReadFileText1 while the window closes.
class HeldRead {
public:
    HeldRead(CardBackend& backend, TElecReader& reader) : card_(backend.CardA()) {
        card_.Hold("ReadFileText1");
        result_ = std::async(std::launch::async, [&reader] {
            std::string msg, otherinfo;
            return reader.ReadCyCard(msg, otherinfo);
        });
        EXPECT_TRUE(card_.WaitHeld(10s));
    }
    int Finish() {
        card_.ReleaseHold();
        return result_.get();
    }

private:
    ScriptedCard& card_;
    std::future<int> result_;
};

TEST_P(ReaderThreadsTest, ShutdownWaitsForTheCommandInProgressThenFrees) {
    TElecReader reader(backend_->Elec());
    HeldRead held(*backend_, reader);
    auto shutdown = std::async(std::launch::async, [&] { return reader.Shutdown(10s); });
    // Whether or not the shutdown has begun by now, the held read completes and nothing overlaps.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(held.Finish(), 0);
    EXPECT_TRUE(shutdown.get());
    const auto journal = backend_->CardA().Journal();
    EXPECT_EQ(journal.back(), "destroy@1");
    std::string msg, otherinfo;
    EXPECT_EQ(reader.ReadCyCard(msg, otherinfo), -1);
    EXPECT_EQ(backend_->CardA().Journal(), journal);
    EXPECT_FALSE(backend_->CardA().Overlapped());
}

TEST_P(ReaderThreadsTest, ShutdownBoundRunningOutNeverFreesUnderARunningCall) {
    auto reader = std::make_unique<TElecReader>(backend_->Elec());
    HeldRead held(*backend_, *reader);
    if (backend_->EndsWithItsProcess()) {
        // The host is ended under the call: the shutdown holds its bound, the call fails, and the
        // instance is never freed by a call of ours.
        EXPECT_TRUE(reader->Shutdown(20ms));
        EXPECT_EQ(held.Finish(), -1);
        const auto journal = backend_->CardA().Journal();
        EXPECT_EQ(std::count(journal.begin(), journal.end(), "destroy@1"), 0);
        return;
    }
    EXPECT_FALSE(reader->Shutdown(20ms));
    std::string msg, otherinfo;
    EXPECT_EQ(reader->ReadCyCard(msg, otherinfo), -1);  // refused while the held one still runs
    reader.reset();  // the window goes away with the call still in the driver
    const auto journal = backend_->CardA().Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "destroy@1"), 0);
    EXPECT_EQ(held.Finish(), 0);
    EXPECT_TRUE(backend_->CardA().WaitFor("destroy@1", 10s));
    EXPECT_FALSE(backend_->CardA().Overlapped());
}

TEST_P(ReaderThreadsTest, ReaderBShutdownDuringASlowReadEndsWithTheResultOrRefusal) {
    auto& card = backend_->CardB();
    card.Load({{"InitReader", {Outcome::Text("0|")}}, {"WriteCardInfo", {Outcome::Text("0")}}});
    card.Hold("ReadFilesText");
    TYhReader reader(backend_->Yh());
    auto first = std::async(std::launch::async, [&] {
        std::string msg, otherinfo, cardmes;
        return reader.ReadSqbCard(msg, otherinfo, cardmes);
    });
    ASSERT_TRUE(card.WaitHeld(10s));
    // Queued behind the held read: refused when the shutdown begins.
    auto queued = std::async(std::launch::async, [&] { return reader.WriteSqbCard("cardinfo=x&"); });
    auto shutdown = std::async(std::launch::async, [&] { return reader.Shutdown(10s); });
    std::this_thread::sleep_for(5ms);
    card.ReleaseHold();
    EXPECT_EQ(first.get(), 0);
    EXPECT_TRUE(shutdown.get());
    const int write = queued.get();
    const auto journal = card.Journal();
    EXPECT_EQ(journal.back(), "destroy@1");
    // The queued write either ran before the shutdown took hold (and succeeded) or was refused.
    const bool wrote = std::count(journal.begin(), journal.end(), "WriteCardInfo(x)@1") == 1;
    EXPECT_EQ(write, wrote ? 0 : -1);
    EXPECT_FALSE(card.Overlapped());
}

INSTANTIATE_TEST_SUITE_P(Bindings, ReaderThreadsTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace varnelle::testing
