// Helpers for the window tests: a watcher that answers every message box, firmware files,
// a port directory without ports, a raw pseudo-terminal.
#pragma once

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace wintest {

// Generous: the machine may be loaded.
inline constexpr int WAIT_MS = 60000;

// Runs the event loop until `done` holds or `ms` have passed; true when it holds. Unlike
// QTest::qWaitFor, which sleeps between passes, the loop wakes at once for every posted event,
// so a serial monitor delivering byte by byte is never kept waiting.
inline bool WaitUntil(const std::function<bool()>& done, int ms = WAIT_MS) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    limit.start(ms);
    loop.exec();
    return done();
}

// Runs the event loop for `ms`.
inline void Pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Closes every message box as soon as it is the active modal window, recording its text, so a
// test never hangs on one. `onBox` runs first, inside the box's own event loop; a box it has
// not closed is answered with `answer` when it asks a question, else with Ok.
class BoxWatcher {
public:
    BoxWatcher() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { Poll(); });
        timer.start();
    }

    std::vector<std::string> texts;
    std::vector<std::string> titles;
    std::function<void(QMessageBox&)> onBox;
    // The answer to a question (a box with Yes and No); other boxes are closed with Ok.
    QMessageBox::StandardButton answer = QMessageBox::No;

    bool Saw(const std::string& text) const {
        for (const auto& t : texts)
            if (t == text) return true;
        return false;
    }
    bool WaitFor(const std::string& text, int ms = WAIT_MS) {
        return WaitUntil([&] { return Saw(text); }, ms);
    }
    // Called from onBox: the box stays open, unanswered, for the program to take away itself.
    void LeaveOpen(QMessageBox& box) { left = &box; }

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || busy || box == left) return;
        busy = true;
        texts.push_back(box->text().toStdString());
        titles.push_back(box->windowTitle().toStdString());
        if (onBox) onBox(*box);
        QAbstractButton* question = box->button(answer);
        if (box == left) {
            // left open on purpose
        } else if (!box->isVisible()) {
            // onBox answered it
        } else if (box->button(QMessageBox::Yes) != nullptr && question != nullptr) {
            question->click();
        } else if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->done(0);
        }
        busy = false;
    }

    QTimer timer;
    bool busy = false;
    QPointer<QMessageBox> left;
};

// A scratch directory with a port directory that lists no ports (sys/class/tty).
class Scratch {
public:
    Scratch() { QDir(dir.path()).mkpath(QStringLiteral("sys/class/tty")); }
    std::string Path(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    std::string EmptySysfs() const { return Path("sys"); }
    std::string MissingSysfs() const { return Path("no-such-sys"); }

    // A firmware file of `size` bytes with every byte value, escaped ones included.
    std::string WriteFirmware(const std::string& name, int size, std::vector<std::uint8_t>* bytes = nullptr) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
        std::uint32_t x = 0x12345678u + static_cast<std::uint32_t>(size);
        for (auto& b : data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        const std::string path = Path(name);
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        f.close();
        if (bytes) *bytes = std::move(data);
        return path;
    }

private:
    QTemporaryDir dir;
};

// The master side of a pseudo-terminal; the terminal side's path is what the window opens.
class RawPty {
public:
    RawPty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            char name[128] = {};
            if (::ptsname_r(master, name, sizeof name) == 0) path = name;
        }
    }
    ~RawPty() {
        if (master >= 0) ::close(master);
    }
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    bool Write(const std::vector<std::uint8_t>& bytes) const {
        return ::write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    int master = -1;
    std::string path;
};

}  // namespace wintest
