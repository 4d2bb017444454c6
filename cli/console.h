// What the flasher needs from the console that differs between POSIX and Windows: whether an
// output is a terminal, preparing the console for UTF-8 text and the progress bar's control
// sequences, and stopping on Ctrl-C on Windows (POSIX uses signals, see flash_run.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace serial {
class EventLoop;
}

namespace cli {

// True when `stream` is a terminal (a console window on Windows).
bool IsTerminal(std::FILE* stream);

// True when `a` and `b` are both the same terminal (one console on Windows): a line written to
// either shows in the same place, so a message need not go to both.
bool SameTerminal(std::FILE* a, std::FILE* b);

// The terminal's width in columns; 80 when it is not known.
int TerminalWidth(std::FILE* stream);

// The terminal's height in rows; 24 when it is not known.
int TerminalRows(std::FILE* stream);

// While it lives, what is typed on `in` is not echoed when `in` is the terminal that `out`
// draws live lines on: an echo moves the cursor under them, and the next redraw would start a
// row too low. Nothing when `in` is no terminal or another one. The terminal's setting comes
// back when it goes.
class EchoOff {
public:
    EchoOff(std::FILE* in, std::FILE* out);
    ~EchoOff();
    // The echo is off: the owner shows what was typed itself.
    bool Active() const { return active_; }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_ = -1;
    bool active_ = false;
    unsigned long saved_ = 0;  // Windows: the console's input mode
    void* termios_ = nullptr;  // POSIX: the terminal's settings before
};

// The program's arguments as UTF-8, as the program takes every text: on Windows from the wide
// command line (`argv` there is in the ANSI code page, which has no room for most names: a
// board's serial or a path in Chinese would arrive as question marks); elsewhere as given.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Windows: UTF-8 output, so the Chinese texts read correctly, and control sequences on the
// console (the progress bar redraws its line with them). Nothing to do on POSIX.
void PrepareConsole();

#ifdef _WIN32
// Ends the loop's run with EXIT_INTERRUPTED on Ctrl-C, Ctrl-Break or the console's close, for
// its lifetime. The console handler runs on a thread of its own; on a close it waits (a few
// seconds at most) until this object is gone, so the port has been closed first.
class ConsoleStop {
public:
    explicit ConsoleStop(serial::EventLoop& loop);
    ~ConsoleStop();
    // What stopped the run ("Ctrl-C", "Ctrl-Break", "console closed", in the user's language);
    // empty when nothing did.
    std::string Cause() const;
    ConsoleStop(const ConsoleStop&) = delete;
    ConsoleStop& operator=(const ConsoleStop&) = delete;
};
#endif

}  // namespace cli
