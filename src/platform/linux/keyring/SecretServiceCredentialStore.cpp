#include "platform/linux/keyring/SecretServiceCredentialStore.h"

#include "models/Logging.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceInspection.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace talvex {

namespace {

// libsecret keeps one connection to the Secret Service for the whole process, with the session it opened
// there. A keyring daemon that died and was started again knows nothing of that session, and every later
// call would fail with "The session does not exist" until the program restarts: dropping libsecret's
// connection makes the next call open a new one. QtKeychain loads libsecret itself, so it is looked up
// rather than linked; not loaded yet, it has nothing to forget.
void forgetSecretServiceConnection() {
    void* library = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) {
        return;
    }
    using Disconnect = void (*)();
    if (const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "secret_service_disconnect"))) {
        disconnect();
    }
    ::dlclose(library);
}

// QtKeychain hands each job to a process-wide executor that lives in the thread of the first job and
// runs one job at a time; its libsecret backend completes through the GLib main context of that
// thread (Qt's GLib event dispatcher gives every QThread one of its own). So one long-lived thread with
// its own event loop runs every job of the process, and it is stopped only when the application goes.
class KeyringThread {
public:
    static KeyringThread* instance() {
        static KeyringThread* const thread = [] {
            auto* created = new KeyringThread;
            qAddPostRoutine(&KeyringThread::shutDown);
            return created;
        }();
        return thread;
    }

    // Queues `work` on the keyring thread; false once the thread has stopped.
    bool post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        return QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    }

    bool isCurrent() const { return QThread::currentThread() == &thread_; }

    // Jobs whose caller stopped waiting and that have not finished yet. QtKeychain runs one job at a
    // time, so while one of them hangs (a locked keyring showing its password prompt) every later job
    // would only queue behind it: callers are told at once instead.
    std::atomic<int> unansweredJobs{0};

private:
    KeyringThread() {
        thread_.setObjectName(QStringLiteral("keyring"));
        context_ = new QObject;
        context_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
        // A keyring that comes (back) onto the bus: the jobs after it use a connection of their own to it.
        auto* watcher =
            new QDBusServiceWatcher(QStringLiteral("org.freedesktop.secrets"), QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForRegistration);
        watcher->moveToThread(&thread_);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, context_,
                         [] { forgetSecretServiceConnection(); });
        QObject::connect(&thread_, &QThread::finished, watcher, &QObject::deleteLater);
        thread_.start();
    }

    static void shutDown() {
        KeyringThread* self = instance();
        {
            std::lock_guard lock(self->mutex_);
            self->stopped_ = true;
        }
        self->thread_.quit();
        // The event loop answers quit at once: jobs never block the thread, they wait for callbacks.
        self->thread_.wait(QDeadlineTimer(1000));
    }

    std::mutex mutex_;
    bool stopped_ = false;
    QThread thread_;
    QObject* context_ = nullptr;
};

// The answer of one job, shared between the waiting caller and the keyring thread, which may fill it
// after the caller has given up.
struct Outcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    bool locked = false; // the item exists but sits in a locked collection
    QKeychain::Error error = QKeychain::NoError;
    QString errorText;
    QString secret;
};

enum class Operation { read, write, remove };

// Whether the Secret Service holds the item in a locked collection. libsecret looks only at unlocked
// items and, when it cannot prompt for the password, answers "not found" for a locked one (and a
// delete "succeeds"): ask the service directly so a locked keyring is reported as such. Runs on the
// keyring thread.
bool lockedItemExists(const QString& service, const QString& account) {
    const auto presence = secretservice::findItems(service, account);
    return presence && presence->locked;
}

QString describeFailure(Operation operation, QKeychain::Error error, const QString& detail, bool locked) {
    const QString what = operation == Operation::read    ? QStringLiteral("read the API key from")
                         : operation == Operation::write ? QStringLiteral("store the API key in")
                                                         : QStringLiteral("delete the API key from");
    if (locked) {
        return QStringLiteral("Could not %1 the keyring: the keyring is locked.").arg(what);
    }
    QString reason;
    switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        reason = QStringLiteral("the keyring is locked or refused access");
        break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        reason = QStringLiteral("no keyring service (Secret Service) is available");
        break;
    default:
        // The library's own text names the cause (no session bus, no such collection, ...); it never
        // holds the secret, but keep it short.
        reason = detail.simplified().left(200);
        if (reason.isEmpty()) {
            reason = QStringLiteral("unknown error");
        }
        break;
    }
    return QStringLiteral("Could not %1 the keyring: %2.").arg(what, reason);
}

QString timeoutMessage(Operation operation, std::chrono::milliseconds timeout) {
    const QString what = operation == Operation::read    ? QStringLiteral("reading")
                         : operation == Operation::write ? QStringLiteral("storing")
                                                         : QStringLiteral("deleting");
    const double seconds = static_cast<double>(timeout.count()) / 1000.0;
    return QStringLiteral("The keyring did not answer within %1 s while %2 the API key"
                          " (it may be locked and waiting for its password).")
        .arg(seconds, 0, 'g', 3)
        .arg(what);
}

// The failure as the user reads it, logged beside QtKeychain's code (never the secret: only the account).
Error logged(Operation operation, const QString& account, Error error) {
    const char* what = operation == Operation::read    ? "read"
                       : operation == Operation::write ? "write"
                                                       : "delete";
    qCWarning(lcKeyring, "keyring %s of %s failed (%s): %s", what, qPrintable(account),
              qPrintable(error.detail().isEmpty() ? QStringLiteral("no detail") : error.detail()),
              qPrintable(error.message()));
    return error;
}

// Runs one job on the keyring thread and waits for its answer, at most `timeout`. Returns nullptr when
// no answer came (and sets `failure`).
std::shared_ptr<Outcome> runJob(Operation operation, const QString& service, const QString& account,
                                const QString& secret, std::chrono::milliseconds timeout, QString* failure) {
    KeyringThread* thread = KeyringThread::instance();
    if (thread->isCurrent()) {
        // Waiting here would wait for ourselves.
        *failure = QStringLiteral("The keyring cannot be used from its own thread.");
        return nullptr;
    }
    if (thread->unansweredJobs.load() > 0) {
        *failure = QStringLiteral("The keyring is still busy with an earlier request that did not answer"
                                  " (it may be locked and waiting for its password).");
        return nullptr;
    }
    auto outcome = std::make_shared<Outcome>();
    const bool posted = thread->post([operation, service, account, secret, outcome, thread] {
        QKeychain::Job* job = nullptr;
        switch (operation) {
        case Operation::read:
            job = new QKeychain::ReadPasswordJob(service);
            break;
        case Operation::write: {
            auto* write = new QKeychain::WritePasswordJob(service);
            write->setTextData(secret);
            job = write;
            break;
        }
        case Operation::remove:
            job = new QKeychain::DeletePasswordJob(service);
            break;
        }
        job->setKey(account);
        job->setAutoDelete(true);
        // Never the clear-text QSettings store that QtKeychain can fall back to.
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [=](QKeychain::Job* finishedJob) {
            const QKeychain::Error error = finishedJob->error();
            const bool mayHideLockedItem =
                (operation == Operation::read && error == QKeychain::EntryNotFound) ||
                (operation == Operation::remove &&
                 (error == QKeychain::NoError || error == QKeychain::EntryNotFound));
            // Asked before taking the lock, so the waiting caller can still give up on time.
            const bool locked = mayHideLockedItem && lockedItemExists(service, account);
            std::lock_guard lock(outcome->mutex);
            if (outcome->abandoned) {
                --thread->unansweredJobs;
                outcome->done = true;
                return;
            }
            outcome->error = error;
            outcome->locked = locked;
            if (outcome->error == QKeychain::NoError) {
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finishedJob)) {
                    outcome->secret = read->textData();
                }
            } else {
                outcome->errorText = finishedJob->errorString();
            }
            outcome->done = true;
            outcome->finished.notify_all();
        });
        job->start();
    });
    if (!posted) {
        *failure = QStringLiteral("The keyring is not available while the application shuts down.");
        return nullptr;
    }
    std::unique_lock lock(outcome->mutex);
    if (!outcome->finished.wait_for(lock, timeout, [&] { return outcome->done; })) {
        outcome->abandoned = true;
        ++thread->unansweredJobs;
        *failure = timeoutMessage(operation, timeout);
        return nullptr;
    }
    return outcome;
}

} // namespace

// Turns the Secret Service's change signals into one call of the handler per burst: an unlock changes
// the collection's Locked property and every item's, and the store is read again only once for them.
class SecretServiceCredentialStore::ChangeWatcher : public QObject {
    Q_OBJECT
public:
    explicit ChangeWatcher(std::function<void()> handler) : handler_(std::move(handler)) {
        debounce_.setSingleShot(true);
        debounce_.setInterval(50);
        QObject::connect(&debounce_, &QTimer::timeout, this, [this] {
            if (handler_) {
                handler_();
            }
        });
        QDBusConnection bus = QDBusConnection::sessionBus();
        const QString service = QStringLiteral("org.freedesktop.secrets");
        for (const char* signal : {"CollectionChanged", "CollectionCreated", "CollectionDeleted"}) {
            bus.connect(service, QStringLiteral("/org/freedesktop/secrets"),
                        QStringLiteral("org.freedesktop.Secret.Service"), QString::fromLatin1(signal), this,
                        SLOT(onChanged()));
        }
        // Locked is a property of each collection; an empty path listens to every object of the service.
        bus.connect(service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("PropertiesChanged"), this, SLOT(onChanged()));
        watcher_.setConnection(bus);
        watcher_.addWatchedService(service);
        watcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { onChanged(); });
    }

public slots:
    // A slot without arguments takes any of the signals above, whatever they carry.
    void onChanged() { debounce_.start(); }

private:
    std::function<void()> handler_;
    QTimer debounce_;
    QDBusServiceWatcher watcher_;
};

SecretServiceCredentialStore::SecretServiceCredentialStore(std::chrono::milliseconds timeout)
    : SecretServiceCredentialStore(QString::fromLatin1(credentialServiceName), timeout) {}

SecretServiceCredentialStore::SecretServiceCredentialStore(const QString& serviceName,
                                                           std::chrono::milliseconds timeout)
    : serviceName_(serviceName), timeout_(timeout) {}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

void SecretServiceCredentialStore::setChangeHandler(std::function<void()> handler) {
    watcher_.reset();
    if (handler) {
        watcher_ = std::make_unique<ChangeWatcher>(std::move(handler));
    }
}

namespace {

QString keychainDetail(QKeychain::Error error, bool locked) {
    return QStringLiteral("QtKeychain error %1%2")
        .arg(static_cast<int>(error))
        .arg(locked ? QStringLiteral(", collection locked") : QString());
}

} // namespace

Result<std::optional<QString>> SecretServiceCredentialStore::read(const QString& account) {
    QString failure;
    const auto outcome = runJob(Operation::read, serviceName_, account, {}, timeout_, &failure);
    if (!outcome) {
        return logged(Operation::read, account, Error::platform(failure));
    }
    std::lock_guard lock(outcome->mutex);
    switch (outcome->error) {
    case QKeychain::NoError:
        return std::optional<QString>(outcome->secret);
    case QKeychain::EntryNotFound:
        if (!outcome->locked) {
            return std::optional<QString>();
        }
        [[fallthrough]];
    default:
        return logged(Operation::read, account,
                      Error::platform(describeFailure(Operation::read, outcome->error, outcome->errorText,
                                                      outcome->locked),
                                      keychainDetail(outcome->error, outcome->locked)));
    }
}

Result<void> SecretServiceCredentialStore::write(const QString& account, const QString& secret) {
    QString failure;
    const auto outcome = runJob(Operation::write, serviceName_, account, secret, timeout_, &failure);
    if (outcome) {
        std::lock_guard lock(outcome->mutex);
        if (outcome->error == QKeychain::NoError) {
            return {};
        }
        return logged(Operation::write, account,
                      Error::platform(describeFailure(Operation::write, outcome->error, outcome->errorText,
                                                      outcome->locked),
                                      keychainDetail(outcome->error, outcome->locked)));
    }
    return logged(Operation::write, account, Error::platform(failure));
}

Result<void> SecretServiceCredentialStore::remove(const QString& account) {
    QString failure;
    const auto outcome = runJob(Operation::remove, serviceName_, account, {}, timeout_, &failure);
    if (outcome) {
        std::lock_guard lock(outcome->mutex);
        const bool gone = outcome->error == QKeychain::NoError || outcome->error == QKeychain::EntryNotFound;
        if (gone && !outcome->locked) {
            return {};
        }
        return logged(Operation::remove, account,
                      Error::platform(describeFailure(Operation::remove, outcome->error, outcome->errorText,
                                                      outcome->locked),
                                      keychainDetail(outcome->error, outcome->locked)));
    }
    return logged(Operation::remove, account, Error::platform(failure));
}

} // namespace talvex

#include "SecretServiceCredentialStore.moc"
