#include "operator_input.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace cli {

std::string TrimmedLine(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct OperatorInput::State {
    std::mutex lock;
    std::function<void(const std::string&)> onLine;  // empty once the owner has gone
    std::atomic<bool> stop{false};
};

namespace {

void Deliver(const std::shared_ptr<OperatorInput::State>& state, const std::string& raw) {
    const std::string line = TrimmedLine(raw);
    if (line.empty()) return;
    std::lock_guard<std::mutex> g(state->lock);
    if (state->onLine) state->onLine(line);
}

}  // namespace

OperatorInput::OperatorInput(std::function<void(const std::string&)> onLine) : state_(std::make_shared<State>()) {
    state_->onLine = std::move(onLine);
    std::shared_ptr<State> state = state_;
#ifdef _WIN32
    // A console read cannot be woken: the thread is left to the process's end, and says
    // nothing once the owner has gone.
    std::thread([state] {
        std::string line;
        while (!state->stop && std::getline(std::cin, line)) Deliver(state, line);
    }).detach();
#else
    // Waits for input a fifth of a second at a time, so that the owner's end stops it soon.
    std::thread([state] {
        std::string pending;
        char buf[256];
        while (!state->stop) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&p, 1, 200);
            if (ready < 0) return;
            if (ready == 0) continue;
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                if (!pending.empty()) Deliver(state, pending);
                return;  // the end of the input (or none to read)
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                Deliver(state, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
            if (pending.size() > 4096) pending.clear();  // no command is that long
        }
    }).detach();
#endif
}

OperatorInput::~OperatorInput() {
    state_->stop = true;
    std::lock_guard<std::mutex> g(state_->lock);
    state_->onLine = nullptr;
}

}  // namespace cli
