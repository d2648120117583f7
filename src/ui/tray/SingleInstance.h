#pragma once

#include <QObject>

namespace talvex {

// One running copy per session: the first launch owns a name on the session bus; a later launch asks
// that copy to reopen (show its settings window) and then ends.
class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.talvexvoice.TalvexVoice")
public:
    static constexpr const char* serviceName = "org.talvexvoice.TalvexVoice";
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

public slots:
    // Called over the bus by a later launch.
    Q_SCRIPTABLE void Reopen();

signals:
    void reopenRequested();
};

} // namespace talvex
