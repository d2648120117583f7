#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace talvex::testsupport {

struct ToolResult {
    int exitCode = -1; // -1: it did not start, crashed or ran out of time
    QString output;    // standard output and error together, trimmed
};

// Runs a command-line tool with a bound on its run time.
ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs = 30000);

// A PulseAudio of a test's own, with a virtual microphone like the desktop session's ("pmic", fed through
// the "pmic_sink" null sink) as its default source, on a socket in a folder of its own: it can be killed,
// paused and started again without touching the session's sound server. Point a client at it with
// PULSE_SERVER=`address()`.
class PrivateSoundServer {
public:
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    QString address() const;

    // Starts it (again, after `kill`) and waits, bounded, until it answers with the microphone as its
    // default source.
    bool start();
    void kill();
    // The server keeps its socket and its clients' connections but answers nothing.
    void pause();
    void resume();

    ToolResult pactl(const QStringList& arguments) const;
    // Plays a sound file into the microphone; waits until it was played.
    bool play(const QString& file) const;

private:
    QTemporaryDir folder_;
    QProcess process_;
    bool paused_ = false;
};

} // namespace talvex::testsupport
