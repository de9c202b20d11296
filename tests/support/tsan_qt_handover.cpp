// Linked into the tests of the ThreadSanitizer tree only. Debian's Qt is not built with the
// sanitizer: its mutexes are bare futexes there, so TSan sees neither a queued signal's hand-over
// to the receiving thread nor QThread's join, and reports everything passed through them. This
// tells TSan of both, at the edges where Qt is entered from our code, instead of suppressing
// whole frames:
// - a signal emitted (QMetaObject::activate, which every moc-made signal calls) releases, and
//   every event delivered (Qt's EventNotifyCallback, on the receiving thread) acquires, one
//   shared token: what a thread wrote before an emit happens before any later event's handler;
// - a thread's finished() releases the thread, and wait, isRunning and isFinished acquire it once
//   they answer that it ended (the last two after its finish is over): what the thread did
//   happens before its owner destroys what it used.
// Each wrapper calls Qt's own function, found past this executable with dlsym(RTLD_NEXT).

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QVariant>

namespace {

char handover_token;

template <class Function>
Function qt_own(const char *mangled)
{
    void *found = dlsym(RTLD_NEXT, mangled);
    if (!found)
        qFatal("tsan_qt_handover: %s not found in Qt", mangled);
    return reinterpret_cast<Function>(found);
}

bool acquire_on_delivery(void **)
{
    __tsan_acquire(&handover_token);
    return false; // the event is delivered as usual
}

[[maybe_unused]] const bool registered = [] {
    QInternal::registerCallback(QInternal::EventNotifyCallback, acquire_on_delivery);
    return true;
}();

using Wait = bool (*)(QThread *, QDeadlineTimer);

Wait qt_wait()
{
    static const auto own = qt_own<Wait>("_ZN7QThread4waitE14QDeadlineTimer");
    return own;
}

// isRunning() and isFinished() answer "ended" as soon as the thread enters its finish, before
// finished() (our release) is emitted; Qt's own destructor then waits for the finish, which
// TSan cannot see. So wait for it here first: the finish is short, and only this tree waits.
void acquire_if_ended(const QThread *thread, bool ended)
{
    if (!ended)
        return;
    auto *mutable_thread = const_cast<QThread *>(thread);
    if (QThread::currentThread() != thread)
        qt_wait()(mutable_thread, QDeadlineTimer(QDeadlineTimer::Forever));
    __tsan_acquire(mutable_thread);
}

} // namespace

void QMetaObject::activate(QObject *sender, const QMetaObject *meta, int index, void **argv)
{
    using Activate = void (*)(QObject *, const QMetaObject *, int, void **);
    static const auto own = qt_own<Activate>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(&handover_token);
    own(sender, meta, index, argv);
}

void QThread::start(Priority priority)
{
    using Start = void (*)(QThread *, Priority);
    static const auto own = qt_own<Start>("_ZN7QThread5startENS_8PriorityE");
    if (!property("tsan_join").isValid()) {
        setProperty("tsan_join", true);
        connect(
            this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    }
    own(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    const bool ended = qt_wait()(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}

bool QThread::isRunning() const
{
    using IsRunning = bool (*)(const QThread *);
    static const auto own = qt_own<IsRunning>("_ZNK7QThread9isRunningEv");
    const bool running = own(this);
    acquire_if_ended(this, !running);
    return running;
}

bool QThread::isFinished() const
{
    using IsFinished = bool (*)(const QThread *);
    static const auto own = qt_own<IsFinished>("_ZNK7QThread10isFinishedEv");
    const bool finished = own(this);
    acquire_if_ended(this, finished);
    return finished;
}
