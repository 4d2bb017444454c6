// Runs programs for end-to-end tests: start with pipes on standard output and error, read a
// first line, wait with a time-out, collect everything they printed.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class Process {
public:
    // `withStdin`: standard input is a pipe that WriteIn feeds (else /dev/null).
    explicit Process(std::vector<std::string> argv, bool withStdin = false) {
        int out[2], err[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        if (withStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            const int devnull = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) ::dup2(devnull, 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (in[0] >= 0) ::close(in[0]);
        outFd = out[0];
        errFd = err[0];
        inFd = in[1];
    }
    // Writes `text` to the program's standard input (a pipe: withStdin).
    bool WriteIn(const std::string& text) {
        return inFd >= 0 && ::write(inFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ~Process() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        if (inFd >= 0) ::close(inFd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid > 0; }
    // The program's process id (for reading /proc/<pid>); -1 when it did not start.
    pid_t Pid() const { return pid; }

    // The first line of standard output (without its newline), or "" after the time-out.
    std::string ReadLine(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = out.find('\n');
            if (nl != std::string::npos) {
                std::string line = out.substr(0, nl);
                consumed = nl + 1;
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || outFd < 0) return "";
            Pump(left);
        }
    }

    // Waits for the end; the exit status, 128 + signal, or -1 after the time-out.
    int Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!exited) {
            int st = 0;
            const pid_t r = ::wait4(pid, &st, WNOHANG, &usage);
            if (r == pid) {
                exited = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            Pump(std::chrono::milliseconds(20));
        }
        // Whatever is still in the pipes (a grandchild may hold them open: stop after a while).
        for (int i = 0; i < 100 && (outFd >= 0 || errFd >= 0); ++i) Pump(std::chrono::milliseconds(50));
        return status;
    }

    // Closes the reading end of standard output, as `| head -2` does once it has its lines.
    void CloseOut() {
        if (outFd >= 0) ::close(outFd);
        outFd = -1;
    }

    void Signal(int sig) {
        if (pid > 0 && !exited) ::kill(pid, sig);
    }

    // CPU seconds (user + system) the program used; valid after it ended.
    double CpuSeconds() const {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    // Peak resident memory of the program in KiB; valid after it ended.
    long PeakMemoryKiB() const { return usage.ru_maxrss; }

    std::string Out() const { return out.substr(consumed); }
    const std::string& Err() const { return err; }
    std::string AllOut() const { return out; }

private:
    // Reads what is available within `timeout`; false when nothing more can come.
    bool Pump(std::chrono::milliseconds timeout) {
        if (outFd < 0 && errFd < 0) {
            if (!exited) ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
            return false;
        }
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (n <= 0) return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int& fd = i == 0 ? outFd : errFd;
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(r));
                any = true;
            } else {
                ::close(fd);  // end of output
                fd = -1;
            }
        }
        return any || outFd >= 0 || errFd >= 0;
    }

    pid_t pid = -1;
    int outFd = -1, errFd = -1, inFd = -1;
    bool exited = false;
    int status = -1;
    std::string out, err;
    std::size_t consumed = 0;
    struct rusage usage {};
};

// What the program printed on a terminal, written to the pseudo-terminal `argv` runs on.
struct TerminalRun {
    int status = -1;  // -1: still running after the time-out (then killed)
    std::string output;
};

inline TerminalRun RunOnTerminal(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    TerminalRun run;
    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(slave);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the program and its children closed the terminal
            run.output.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (std::chrono::steady_clock::now() <= end) run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::close(master);
    return run;
}

}  // namespace e2e
