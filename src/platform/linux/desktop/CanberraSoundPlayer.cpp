/*
 * Turns a sound name into a file on the caller's thread and hands it through a short queue to a
 * worker thread, which alone touches libcanberra. The mutex guards the queue and the stop flag,
 * and the condition variable wakes the worker for either. The worker opens its context for the
 * first sound, keeps it for those that follow and closes it after an idle spell.
 */
#include "platform/linux/desktop/CanberraSoundPlayer.h"

#include "models/ApplicationId.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <canberra.h>

namespace talvex {

// The thread starts here and uses the other members at once, so `thread_` must stay the last one
// declared.
CanberraSoundPlayer::CanberraSoundPlayer(QStringList searchDirectories)
    : directories_(std::move(searchDirectories)), thread_([this] { run(); }) {}

CanberraSoundPlayer::~CanberraSoundPlayer() {
    {
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

QStringList CanberraSoundPlayer::standardDirectories(const QString& applicationDirectory) {
    const QDir app(applicationDirectory);
    QStringList directories{app.filePath(QStringLiteral("share/talvexvoice/sounds")),
                            app.filePath(QStringLiteral("../share/talvexvoice/sounds"))};
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        directories.append(QDir(data).filePath(QStringLiteral("talvexvoice/sounds")));
    }
    return directories;
}

QString CanberraSoundPlayer::soundFile(const QString& name) const {
    QString file;
    if (name == QLatin1String("Tink")) {
        file = QStringLiteral("tink.wav");
    } else if (name == QLatin1String("Pop")) {
        file = QStringLiteral("pop.wav");
    } else {
        return {};
    }
    // The first directory that has the file wins, so the order of the list is the order of
    // preference.
    for (const QString& directory : directories_) {
        const QFileInfo candidate(QDir(directory).filePath(file));
        if (candidate.isFile()) {
            return candidate.absoluteFilePath();
        }
    }
    return {};
}

void CanberraSoundPlayer::play(const QString& name) {
    const QString file = soundFile(name);
    if (file.isEmpty()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A backlog means the sound server is stuck; late sounds would only confuse.
        if (queue_.size() >= 4) {
            return;
        }
        queue_.push_back(file);
    }
    wake_.notify_one();
}

void CanberraSoundPlayer::run() {
    ca_context* context = nullptr;
    for (;;) {
        QString file;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [this] { return stopping_ || !queue_.empty(); };
            if (context) {
                // An open connection to the sound server wakes up now and then: close it once the
                // sounds have long finished, and open it again for the next one.
                if (!wake_.wait_for(lock, closeAfterIdle, ready)) {
                    // Released before the context is destroyed, so `play` is not held up
                    // meanwhile. With sounds at 0 s and 8 s, this is reached at about 18 s.
                    lock.unlock();
                    ca_context_destroy(context);
                    context = nullptr;
                    continue;
                }
            } else {
                wake_.wait(lock, ready);
            }
            // Tested before the queue, so sounds still waiting at shutdown are dropped.
            if (stopping_) {
                break;
            }
            file = queue_.front();
            queue_.pop_front();
        }
        if (!context) {
            // On failure this sound is lost, and the next one tries to create a context again.
            if (ca_context_create(&context) != CA_SUCCESS) {
                context = nullptr;
                continue;
            }
            ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "TalvexVoice", CA_PROP_APPLICATION_ID,
                                    applicationId, nullptr);
        }
        const QByteArray path = QFile::encodeName(file);
        // Failures (no sound server, no output) play nothing.
        ca_context_play(context, 0, CA_PROP_MEDIA_FILENAME, path.constData(), CA_PROP_MEDIA_ROLE, "event",
                        CA_PROP_CANBERRA_CACHE_CONTROL, "volatile", nullptr);
    }
    if (context) {
        ca_context_destroy(context);
    }
}

} // namespace talvex
