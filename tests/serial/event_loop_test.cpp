// The event loop of programs without a GUI toolkit.
#include "event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace serial;
using namespace std::chrono_literals;

namespace {

// Runs the loop on the calling thread in 5 ms turns until the condition holds, and gives up after
// 10 s. The condition is tested before the deadline, so one that became true late still counts.
template <class F>
bool RunUntil(EventLoop& loop, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        loop.processEvents(5ms);
    }
    return true;
}

TEST(EventLoop, InvokeRunsOnTheLoopThreadAndReturnsAfterIt) {
    EventLoop loop;
    std::thread::id ranOn;
    int value = 0;
    std::atomic<int> seenAfterReturn{-1};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        const bool ran = loop.invoke([&] {
            ranOn = std::this_thread::get_id();
            value = 42;
        });
        // Tells the outcomes apart: 42 if the function ran before invoke returned, 0 if invoke
        // returned too early, -2 if it reported that nothing ran.
        seenAfterReturn = ran ? value : -2;
        returned = true;
    });
    // The loop has to run before the join: the worker is waiting in invoke for this thread, so
    // joining first would block both.
    ASSERT_TRUE(RunUntil(loop, [&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seenAfterReturn.load(), 42);

    // On the loop thread itself the function runs at once.
    bool direct = false;
    EXPECT_TRUE(loop.invoke([&] { direct = true; }));
    EXPECT_TRUE(direct);
}

TEST(EventLoop, RepeatingTimerTicksUntilStoppedFromItsOwnCallback) {
    EventLoop loop;
    int ticks = 0;
    int id = 0;
    const auto start = std::chrono::steady_clock::now();
    // The callback captures id by reference because startTimer returns it only after the lambda
    // exists. The first tick comes from run, when id is already set.
    id = loop.startTimer(10ms, [&] {
        if (++ticks == 5) {
            loop.stopTimer(id);
            loop.quit(7);
        }
    });
    EXPECT_TRUE(loop.timerActive(id));
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(ticks, 5);
    EXPECT_FALSE(loop.timerActive(id));
    // Five ticks of 10 ms take about 50 ms; the bound leaves 5 ms of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // Stopped means stopped.
    loop.processEvents(50ms);
    EXPECT_EQ(ticks, 5);
}

// A signal handler receives only the signal number, so it reaches the loop through this global. It
// must be set before the handler is installed.
EventLoop* g_signalLoop = nullptr;
void OnSignal(int) { g_signalLoop->quitFromSignal(3); }

TEST(EventLoop, ASignalHandlerCanEndTheLoop) {
    EventLoop loop;
    g_signalLoop = &loop;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::thread sender([] {
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGUSR1);
    });
    EXPECT_EQ(loop.run(), 3);
    sender.join();
    // The old handler goes back before the pointer is cleared, so OnSignal cannot run with a null
    // loop.
    sigaction(SIGUSR1, &previous, nullptr);
    g_signalLoop = nullptr;
}

// A handler that runs a nested loop (a message box) keeps timer ticks and calls from other
// threads going; quit ends the inner loop only.
TEST(EventLoop, NestedLoopHandlesTicksAndCallsAndQuitEndsTheInnermost) {
    EventLoop loop;
    int ticks = 0;
    int ticksInsideBox = 0;
    bool inBox = false;
    int boxResult = -1;
    std::atomic<bool> boxOpen{false};
    int id = 0;
    id = loop.startTimer(5ms, [&] {
        ++ticks;
        // Ticks that arrive while the box is open re-enter this callback from the inner run. They
        // are counted and leave here, so only the first tick opens a box.
        if (inBox) {
            ++ticksInsideBox;
            return;
        }
        if (ticks == 1) {
            inBox = true;
            boxOpen = true;
            boxResult = loop.run();  // the box
            inBox = false;
            loop.stopTimer(id);
            // The inner run has returned by now, so this quit ends the outer one, which returns 2.
            loop.quit(2);
        }
    });
    std::thread worker([&] {
        // Once boxOpen is set, the loop thread is inside the first tick and goes straight into the
        // inner run, so the calls below are handled there and not by the outer loop.
        while (!boxOpen) {
            std::this_thread::sleep_for(1ms);
        }
        int calls = 0;
        for (int i = 0; i < 20; ++i) {
            loop.invoke([&] { ++calls; });
        }
        // Close the box once a few ticks have run inside it.
        bool enough = false;
        while (!enough) {
            // ticksInsideBox is a plain int, so it is read on the loop thread through invoke and
            // not directly from the worker.
            loop.invoke([&] { enough = ticksInsideBox >= 3; });
        }
        // Passes the count out as the inner run's result: boxResult is 20 only if all twenty calls
        // ran before the box closed.
        loop.invoke([&] { loop.quit(calls); });
    });
    EXPECT_EQ(loop.run(), 2);
    worker.join();
    EXPECT_EQ(boxResult, 20);
    EXPECT_GE(ticksInsideBox, 3);
}

TEST(EventLoop, ProcessPendingRunsWaitingCallsWithoutBlocking) {
    EventLoop loop;
    EXPECT_EQ(loop.processPending(), 0);
    int n = 0;
    // Unlike invoke, post queues the call even on the loop's own thread, so n stays 0 until
    // processPending runs both.
    ASSERT_TRUE(loop.post([&] { ++n; }));
    ASSERT_TRUE(loop.post([&] { ++n; }));
    EXPECT_EQ(loop.pendingCalls(), 2u);
    EXPECT_EQ(loop.processPending(), 2);
    EXPECT_EQ(n, 2);
}

TEST(EventLoop, ClosingReleasesThreadsWaitingInInvoke) {
    auto loop = std::make_unique<EventLoop>();
    std::atomic<int> result{-1};
    bool ran = false;
    std::thread worker([&] { result = loop->invoke([&] { ran = true; }) ? 1 : 0; });
    // Nothing runs this loop, so a pending call means the worker's function is queued and cannot
    // start. Closing must then drop it and make invoke return false.
    while (loop->pendingCalls() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    loop->close();
    worker.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(loop->post([] {}));
    std::thread late([&] { result = loop->invoke([] {}) ? 1 : 0; });
    // The join ends only if invoke on a closed loop returns without waiting for someone to run it.
    late.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(LoopSerialOwner, HandsDeliveriesAndReportsToTheLoopThread) {
    EventLoop loop;
    std::vector<unsigned> messages;
    std::vector<std::string> reports;
    std::thread::id handledOn;
    LoopSerialOwner owner(
        loop,
        [&](unsigned m, std::uintptr_t, std::intptr_t) {
            messages.push_back(m);
            handledOn = std::this_thread::get_id();
        },
        [&](const std::string& text) { reports.push_back(text); });
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        owner.deliver(WM_SERIAL_RXCHAR, 0x41, 0);
        owner.reportError("box");
        owner.deliver(WM_SERIAL_RXFLAG, 0, 0);
        // The vectors are compared as soon as this is seen, so the test relies on each call above
        // returning only after its handler has run.
        done = true;
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return done.load(); }));
    monitor.join();
    EXPECT_EQ(messages, (std::vector<unsigned>{WM_SERIAL_RXCHAR, WM_SERIAL_RXFLAG}));
    EXPECT_EQ(reports, std::vector<std::string>{"box"});
    EXPECT_EQ(handledOn, std::this_thread::get_id());
    // From the owner's own thread (OpenPort's reports) the box is shown directly.
    owner.reportError("direct");
    EXPECT_EQ(reports.back(), "direct");
}

}  // namespace
