// A small event loop for programs without a GUI toolkit (the command-line flasher, tests).
//
// One thread, the loop thread, runs the loop: the thread that constructed the EventLoop.
// Other threads hand it work with invoke (synchronous: returns when the loop thread has run
// the function) or post (asynchronous). Repeating timers call their callbacks on the loop
// thread. Handlers may process events themselves (processPending, processEvents, a nested
// run), which is what a port's ShutdownPort and an error box rely on.
//
// Waking is done through an eventfd (a Win32 event on Windows), so quitFromSignal may be called
// from a signal handler, or from a console control handler, which runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.h"

namespace serial {

class EventLoop {
public:
    EventLoop();
    // Releases every thread still waiting in invoke (its function is not run) and refuses
    // later calls.
    ~EventLoop();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs until quit (or quitFromSignal) and returns the code given to quit. May be nested in
    // a handler; quit ends the innermost run.
    int run();
    // Any thread. Ends the innermost run after the handler in progress.
    void quit(int code = 0);
    // Async-signal-safe (and safe from any thread): ends the innermost run with `code`.
    void quitFromSignal(int code = 130);

    // Any thread. Runs `fn` on the loop thread and returns when it has run (true), or at once
    // when called on the loop thread (runs it directly). False when the loop was destroyed or
    // closed before running it; `fn` is then not run.
    bool invoke(std::function<void()> fn);
    // Any thread. Queues `fn` for the loop thread; false when the loop is closed.
    bool post(std::function<void()> fn);

    // Loop thread. Runs the calls waiting now and the timers that are due, without waiting.
    // Returns the number of things handled.
    int processPending();
    // Loop thread. Waits up to `timeout` for something to handle (forever when negative),
    // then handles what is there. Returns the number of things handled.
    int processEvents(std::chrono::milliseconds timeout);

    // Loop thread. A repeating timer: `callback` runs every `period` (the first time one
    // period from now). A tick that falls due while the loop thread is busy is handled once
    // when it gets to it; missed ticks are not replayed. Returns the timer's id (> 0).
    int startTimer(std::chrono::milliseconds period, std::function<void()> callback);
    // Loop thread. Stops the timer; harmless for an id that does not run. May be called from
    // the timer's own callback.
    void stopTimer(int id);
    bool timerActive(int id) const;

    // Stops accepting calls and releases the threads waiting in invoke. Any thread.
    void close();

    bool isLoopThread() const { return std::this_thread::get_id() == loopThread; }
    // Calls waiting to be run (for tests and diagnostics).
    std::size_t pendingCalls() const;

private:
    struct Call;
    struct Timer {
        int id;
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<std::function<void()>> callback;
    };

    // Queues a call for the loop thread and wakes it; false when the loop is closed.
    bool enqueue(const std::shared_ptr<Call>& call);
    int runCalls();
    int runDueTimers();
    std::chrono::milliseconds untilNextTimer() const;  // negative when there is none
    void wake();
    void drainWake();

    std::thread::id loopThread;
    std::intptr_t wakeHandle = -1;  // eventfd, or the Win32 event's handle

    mutable std::mutex callLock;
    std::deque<std::shared_ptr<Call>> calls;
    bool closed = false;

    std::vector<Timer> timers;
    int nextTimerId = 1;

    std::atomic<int> quitRequests{0};  // quit requests not yet taken by a run
    std::atomic<int> quitCode{0};
    // Written by quitFromSignal; lock-free, so a signal handler may touch them.
    std::atomic<int> signalQuit{0};
    std::atomic<int> signalCode{0};
    int runDepth = 0;
};

// A SerialOwner on top of an EventLoop: deliveries and error reports are handed to the loop
// thread with invoke; pumpMessages processes what waits. The flasher plugs in its handlers.
class LoopSerialOwner : public SerialOwner {
public:
    using MessageHandler = std::function<void(unsigned message, std::uintptr_t wParam,
                                              std::intptr_t lParam)>;
    using ErrorHandler = std::function<void(const std::string& text)>;

    // `onError` defaults to printing "Application Error: <text>" on standard error.
    LoopSerialOwner(EventLoop& loop, MessageHandler onMessage, ErrorHandler onError = {});

    void deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    // The bytes of one read in one invoke.
    void deliverBytes(const std::uint8_t* bytes, std::size_t count) override;
    void pumpMessages() override;
    void reportError(const std::string& text) override;

private:
    EventLoop& loop;
    MessageHandler onMessage;
    ErrorHandler onError;
};

}  // namespace serial
