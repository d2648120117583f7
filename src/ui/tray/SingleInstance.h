#pragma once

#include "models/ApplicationId.h"

#include <QObject>

#include <chrono>

namespace talvex {

// One running copy per session: the first launch owns a name on the session bus; a later launch asks
// that copy to reopen (show its settings window) and then ends.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.talvexvoice.TalvexVoice")
public:
    static constexpr const char* serviceName = applicationId;
    static constexpr const char* objectPath = "/org/talvexvoice/TalvexVoice";

    enum class Role {
        primary,   // this process is the one instance
        secondary, // another one runs and was told to reopen
        alone,     // no session bus: run without the check
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Claims the name, or, when another process holds it, asks that one to reopen (waiting for its answer
    // at most `timeoutMs`).
    Role claim(int timeoutMs = 5000);
    // For the copy a restart started, once its predecessor has exited: the bus may not have noticed that
    // yet, so this waits in the queue for the name, at most `nameWait`, before treating a holder as
    // another running instance.
    Role claimAfterPredecessor(std::chrono::milliseconds nameWait = std::chrono::seconds(5),
                               int timeoutMs = 5000);

public slots:
    // Called over the bus by a later launch.
    Q_SCRIPTABLE void Reopen();

signals:
    void reopenRequested();

private:
    Role claimName(int timeoutMs, std::chrono::milliseconds nameWait);
};

} // namespace talvex
