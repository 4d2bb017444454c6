/*
 * Lets a test outside the process close windows with a signal and read what is shown from stderr.
 * The signal handler only writes a byte to a pipe; a socket notifier on the read end wakes the
 * event loop, where Qt calls are allowed again. An event filter on the application object tracks
 * the main window and the open message boxes, and the signal's target is picked from that record.
 * One pointer, null until installation succeeds, gates the public functions.
 */
#include "automation_test_hooks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QVariant>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace automation {
namespace {

int signalPipe[2] = {-1, -1};

extern "C" void OnCloseSignal(int)
{
    // write may change errno, and the handler can interrupt code that is about to read it.
    const int saved = errno;
    const char byte = 1;
    // If the pipe is full the byte is dropped, but the unread bytes still wake the notifier.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void Say(const QString& line)
{
    std::fprintf(stderr, "brenvik-test: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

class TestHooks : public QObject {
public:
    explicit TestHooks(QObject* parent) : QObject(parent)
    {
        notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &TestHooks::OnSignal);
    }

    void SetMainWindow(QObject* window)
    {
        mainWindow = window;
        windowVisible = window != nullptr && window->property("visible").toBool();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Hide) || !watched->isWidgetType())
            return false;
        const bool shown = type == QEvent::Show;
        if (watched == mainWindow) {
            // A repeated Show or Hide prints nothing; only a change of state does.
            if (shown != windowVisible) {
                windowVisible = shown;
                Say(shown ? QStringLiteral("main window shown") : QStringLiteral("main window hidden"));
            }
        } else if (watched->inherits("QMessageBox")) {
            const bool known = boxes.contains(watched);
            if (shown && !known) {
                // Appended in the order of showing, so the last entry is the newest box.
                boxes.append(watched);
                Say(QStringLiteral("box shown: ") + watched->property("text").toString());
            } else if (!shown && known) {
                boxes.removeAll(watched);
            }
        }
        return false;
    }

private:
    void OnSignal()
    {
        char bytes[16];
        // Draining the pipe means that signals arriving close together may close one target, not
        // one each.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        // A box destroyed while listed leaves a null pointer, which last() must not return.
        boxes.removeAll(nullptr);
        QObject* target = !boxes.isEmpty() ? boxes.last().data() : mainWindow.data();
        if (target != nullptr)
            QMetaObject::invokeMethod(target, "close", Qt::DirectConnection);
    }

    QSocketNotifier* notifier = nullptr;
    QPointer<QObject> mainWindow;
    bool windowVisible = false;
    QList<QPointer<QObject>> boxes;
};

TestHooks* hooks = nullptr;

}  // namespace

bool TestHooksEnabled()
{
    return hooks != nullptr;
}

void InstallTestHooks()
{
    if (hooks != nullptr || qEnvironmentVariable("BRENVIK_TEST_HOOKS") != QStringLiteral("1"))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    // Non-blocking on both ends: the handler cannot stall, and the drain loop ends once the pipe
    // is empty.
    if (app == nullptr || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    hooks = new TestHooks(app);
    app->installEventFilter(hooks);
    struct sigaction action = {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Installed last, so the handler finds the pipe open and the notifier listening.
    sigaction(SIGUSR1, &action, nullptr);
}

void SetTestHooksMainWindow(QObject* window)
{
    if (hooks != nullptr)
        hooks->SetMainWindow(window);
}

}  // namespace automation
