/*
 * Turns one thread into the place where work from other threads, repeating timers and quit
 * requests are handled in turn. Other threads put calls in a queue under callLock and then wake
 * the loop. The loop thread sleeps until that wake or the nearest timer's due time, clears the
 * wake, and handles the queued calls and due timers. Timers have no lock, since the loop thread
 * alone uses them. Quit requests bypass the queue through atomics, which run checks before each
 * round. LoopSerialOwner passes a port's messages, bytes and errors through invoke, so the sender
 * waits while its handler runs on the loop thread.
 */
#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace serial {

static_assert(std::atomic<int>::is_always_lock_free,
              "quitFromSignal needs lock-free atomics to be async-signal-safe");

// One queued function and its outcome. The queue and a thread waiting in invoke share ownership,
// so either may let go first. Whoever takes a call off the queue settles it: runCalls with DONE,
// close with CANCELLED.
struct EventLoop::Call {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable finished;
    enum { WAITING, DONE, CANCELLED } state = WAITING;

    void settle(decltype(DONE) result) {
        {
            std::lock_guard<std::mutex> g(lock);
            state = result;
        }
        finished.notify_all();
    }
};

#ifdef _WIN32

namespace {
HANDLE WakeEvent(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

EventLoop::EventLoop() : loopThread(std::this_thread::get_id()) {
    // Manual reset: set by wake, reset by drainWake, as the eventfd below.
    const HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "CreateEvent");
    }
    wakeHandle = reinterpret_cast<std::intptr_t>(h);
}

EventLoop::~EventLoop() {
    close();
    ::CloseHandle(WakeEvent(wakeHandle));
}

void EventLoop::wake() { ::SetEvent(WakeEvent(wakeHandle)); }

void EventLoop::drainWake() { ::ResetEvent(WakeEvent(wakeHandle)); }

namespace {
// Waits up to `ms` (forever when negative) for the wake event.
void WaitForWake(std::intptr_t handle, int ms) {
    ::WaitForSingleObject(WakeEvent(handle), ms < 0 ? INFINITE : static_cast<DWORD>(ms));
}
}  // namespace

#else

EventLoop::EventLoop() : loopThread(std::this_thread::get_id()) {
    wakeHandle = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeHandle < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventLoop::~EventLoop() {
    close();
    ::close(static_cast<int>(wakeHandle));
}

void EventLoop::wake() {
    const std::uint64_t one = 1;
    // Async-signal-safe: write() only. EAGAIN means the counter is full, i.e. already awake.
    while (::write(static_cast<int>(wakeHandle), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read returns the eventfd's whole counter and sets it to zero, so any number of wakes
// collapse into one round. With nothing to clear, the non-blocking read fails with EAGAIN and the
// loop ends.
void EventLoop::drainWake() {
    std::uint64_t value;
    while (::read(static_cast<int>(wakeHandle), &value, sizeof value) < 0 && errno == EINTR) {
    }
}

namespace {
// Waits up to `ms` (forever when negative) for the wake eventfd.
void WaitForWake(std::intptr_t handle, int ms) {
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    // An interrupted wait counts as a wake: the signal handler may have asked to quit, and
    // returning early only costs an extra round.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
}
}  // namespace

#endif

void EventLoop::close() {
    std::deque<std::shared_ptr<Call>> dropped;
    {
        // Closing and emptying the queue under one lock leaves no gap in which a call could enter
        // and never be settled. A call runCalls has already taken is not in the queue and still
        // ends as DONE.
        std::lock_guard<std::mutex> g(callLock);
        closed = true;
        dropped.swap(calls);
    }
    for (auto& c : dropped) {
        c->settle(Call::CANCELLED);
    }
}

void EventLoop::quit(int code) {
    // The code is stored before the release increment, so a run that sees the request also sees
    // its code. A request made while no run is active stays counted, and the next run returns at
    // once.
    quitCode.store(code, std::memory_order_relaxed);
    quitRequests.fetch_add(1, std::memory_order_release);
    wake();
}

void EventLoop::quitFromSignal(int code) {
    // The write in wake may change errno, which the interrupted code might be about to read.
    const int savedErrno = errno;
    signalCode.store(code, std::memory_order_relaxed);
    signalQuit.store(1, std::memory_order_release);
    wake();
    errno = savedErrno;
}

bool EventLoop::invoke(std::function<void()> fn) {
    // Queueing here would deadlock: the loop thread would wait for a call that only it can run.
    if (isLoopThread()) {
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    if (!enqueue(call)) {
        return false;
    }
    std::unique_lock<std::mutex> g(call->lock);
    // The condition covers a call settled before the wait begins, as well as spurious wakeups.
    call->finished.wait(g, [&] { return call->state != Call::WAITING; });
    return call->state == Call::DONE;
}

bool EventLoop::post(std::function<void()> fn) {
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    return enqueue(call);
}

bool EventLoop::enqueue(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> g(callLock);
        if (closed) {
            return false;
        }
        calls.push_back(call);
    }
    wake();
    return true;
}

std::size_t EventLoop::pendingCalls() const {
    std::lock_guard<std::mutex> g(callLock);
    return calls.size();
}

int EventLoop::runCalls() {
    // Only the calls queued now: calls queued by these are run on the next round.
    std::size_t n;
    {
        std::lock_guard<std::mutex> g(callLock);
        n = calls.size();
    }
    int handled = 0;
    for (; n > 0; --n) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard<std::mutex> g(callLock);
            // A function run here may process events itself and empty the queue. With n = 3, if
            // the first call's nested round runs the other two, this loop stops with handled = 1.
            if (calls.empty()) {
                break;
            }
            call = std::move(calls.front());
            calls.pop_front();
        }
        // The caller is released even when the function throws.
        struct Settle {
            Call& c;
            ~Settle() { c.settle(Call::DONE); }
        } settle{*call};
        call->fn();
        ++handled;
    }
    return handled;
}

int EventLoop::startTimer(std::chrono::milliseconds period, std::function<void()> callback) {
    // A period of zero would always be due, and the loop would never sleep.
    if (period.count() <= 0) {
        period = std::chrono::milliseconds(1);
    }
    const int id = nextTimerId++;
    timers.push_back(Timer{id, period, std::chrono::steady_clock::now() + period,
                           std::make_shared<std::function<void()>>(std::move(callback))});
    return id;
}

void EventLoop::stopTimer(int id) {
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [id](const Timer& t) { return t.id == id; }),
                 timers.end());
}

bool EventLoop::timerActive(int id) const {
    return std::any_of(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
}

int EventLoop::runDueTimers() {
    const auto now = std::chrono::steady_clock::now();
    // Ids are collected instead of iterators, because a callback may start or stop timers and so
    // move the vector's elements.
    std::vector<int> due;
    for (const Timer& t : timers) {
        if (t.due <= now) {
            due.push_back(t.id);
        }
    }
    int handled = 0;
    for (int id : due) {
        // Looked up again: an earlier callback may have stopped or restarted it.
        auto it = std::find_if(timers.begin(), timers.end(),
                               [id](const Timer& t) { return t.id == id; });
        if (it == timers.end() || it->due > now) {
            continue;
        }
        // Next tick before the call, so a nested loop inside the callback does not tick it
        // again at once. Missed ticks are not replayed.
        it->due += it->period;
        // With a period of 100 ms and a tick due at 1000, handling it at 1030 sets the next to
        // 1100 and keeps the rhythm; handling it at 1250 finds 1100 already past and sets 1350.
        if (it->due <= now) {
            it->due = now + it->period;
        }
        // This copy keeps the function alive when the callback stops its own timer, which erases
        // the entry.
        const std::shared_ptr<std::function<void()>> callback = it->callback;
        (*callback)();
        ++handled;
    }
    return handled;
}

std::chrono::milliseconds EventLoop::untilNextTimer() const {
    if (timers.empty()) {
        return std::chrono::milliseconds(-1);
    }
    auto next = timers.front().due;
    for (const Timer& t : timers) {
        next = std::min(next, t.due);
    }
    const auto left = next - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up, so that the wait does not end just before the tick is due.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

int EventLoop::processPending() {
    if (!isLoopThread()) {
        return 0;
    }
    // Cleared before the queue is read: a call added afterwards sets the wake again. In the other
    // order, a call arriving in between could lose its wake and be left waiting.
    drainWake();
    return runCalls() + runDueTimers();
}

int EventLoop::processEvents(std::chrono::milliseconds timeout) {
    if (!isLoopThread()) {
        return 0;
    }
    long long wait = timeout.count();
    const long long timerWait = untilNextTimer().count();
    // The shorter wait wins, and a negative one means no limit: timeout -1 with a timer due in 40
    // ms waits 40, while timeout 10 waits 10.
    if (timerWait >= 0 && (wait < 0 || timerWait < wait)) {
        wait = timerWait;
    }
    // An earlier nested round may have cleared the wake that came with a quit, so the request
    // itself must prevent sleeping.
    if (quitRequests.load(std::memory_order_acquire) > 0 ||
        signalQuit.load(std::memory_order_acquire) != 0) {
        wait = 0;
    }
    // The cap of 1073741824 ms, about 12 days, fits the int that poll takes; a longer wait just
    // returns early.
    const int ms = wait < 0 ? -1 : static_cast<int>(std::min<long long>(wait, 1 << 30));
    WaitForWake(wakeHandle, ms);
    return processPending();
}

int EventLoop::run() {
    ++runDepth;
    int code = 0;
    for (;;) {
        // The exchange takes the request, so one signal ends one run. Ordinary quit requests stay
        // counted for a later run.
        if (signalQuit.exchange(0, std::memory_order_acq_rel) != 0) {
            code = signalCode.load(std::memory_order_relaxed);
            break;
        }
        int requests = quitRequests.load(std::memory_order_acquire);
        // Takes exactly one request: with two pending, a nested run leaves one for the run around
        // it. If another thread changes the count meanwhile, the exchange fails, and the next
        // round does not sleep before trying again.
        if (requests > 0 &&
            quitRequests.compare_exchange_strong(requests, requests - 1,
                                                 std::memory_order_acq_rel)) {
            code = quitCode.load(std::memory_order_relaxed);
            break;
        }
        processEvents(std::chrono::milliseconds(-1));
    }
    --runDepth;
    return code;
}

// ---- LoopSerialOwner ----------------------------------------------------------------------

LoopSerialOwner::LoopSerialOwner(EventLoop& l, MessageHandler message, ErrorHandler error)
    : loop(l), onMessage(std::move(message)), onError(std::move(error)) {
    if (!onError) {
        onError = [](const std::string& text) {
            std::fprintf(stderr, "Application Error: %s", text.c_str());
        };
    }
}

void LoopSerialOwner::deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    // A closed loop refuses the call: the delivery is dropped, as a message sent to a window
    // that no longer exists.
    loop.invoke([&] {
        if (onMessage) {
            onMessage(message, wParam, lParam);
        }
    });
}

void LoopSerialOwner::deliverBytes(const std::uint8_t* bytes, std::size_t count) {
    // One hand-over for the whole block, with each byte sent as its own message. The caller's
    // buffer can be used without a copy because invoke returns only after the function has run or
    // been refused.
    loop.invoke([&] {
        for (std::size_t i = 0; i < count && onMessage; ++i) {
            onMessage(WM_SERIAL_RXCHAR, bytes[i], 0);
        }
    });
}

void LoopSerialOwner::pumpMessages() { loop.processPending(); }

void LoopSerialOwner::reportError(const std::string& text) {
    // When the loop is closed, the text is printed from the calling thread instead of being lost.
    if (!loop.invoke([&] { onError(text); })) {
        std::fprintf(stderr, "Application Error: %s", text.c_str());
    }
}

}  // namespace serial
