#include "integration/portal/MockPortal.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "platform/linux/keyring/SecretServiceInspection.h"
#include "support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>

using namespace talvex;

namespace {

struct Answer {
    int exitCode = -1;
    QString output;
};

// The program as a user starts it from a terminal, with `unset` taken out of its environment and `set`
// added.
Answer diagnose(const QStringList& unset = {}, const QList<std::pair<QString, QString>>& set = {}) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : unset) {
        environment.remove(name);
    }
    for (const auto& [name, value] : set) {
        environment.insert(name, value);
    }
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(TALVEX_PROGRAM), {QStringLiteral("--diagnose")});
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished(3000);
        return {};
    }
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            QString::fromUtf8(program.readAllStandardOutput())};
}

bool inWayland() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

const QString account = QString::fromLatin1(settingskeys::groqApiKey);
const QString key = QStringLiteral("gsk_diagnose_must_never_print_this");

// A user who has set the program up: the key in the keyring and an own server on the loopback, which
// --diagnose reaches instead of the public API host this machine cannot.
class Diagnose : public MockPortalTest {
protected:
    void SetUp() override {
        MockPortalTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        path_ = UserSettings::standardStorePath();
        QFile existing(path_);
        if (existing.open(QIODevice::ReadOnly)) {
            saved_ = existing.readAll();
        }
        const auto store = UserSettings::openStandardStore();
        store->clear();
        store->setValue(QString::fromLatin1(settingskeys::apiBaseUrl),
                        QStringLiteral("http://127.0.0.1:%1").arg(listener_.port()));
        store->sync();
        ASSERT_TRUE(keyring_.write(account, key).ok());
    }
    void TearDown() override {
        keyring_.remove(account);
        if (saved_) {
            QFile restored(path_);
            ASSERT_TRUE(restored.open(QIODevice::WriteOnly));
            restored.write(*saved_);
        } else {
            QFile::remove(path_);
        }
    }

    testsupport::LoopbackListener listener_;
    SecretServiceCredentialStore keyring_;
    QString path_;
    std::optional<QByteArray> saved_;
};

} // namespace

// With everything in place the report says dictation can work, names each backend the session gets with
// its reason, and says the key is stored without ever printing it.
TEST_F(Diagnose, SaysDictationCanWorkWhereItCan) {
    MockPortal portal;
    ASSERT_TRUE(portal.ready());
    const Answer run = diagnose();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String("No problems found: dictation can work.")));
    EXPECT_TRUE(run.output.contains(QLatin1String("Groq API key: stored")));
    EXPECT_FALSE(run.output.contains(key));
    EXPECT_TRUE(run.output.contains(QLatin1String("portal: GlobalShortcuts 1")));
    EXPECT_TRUE(run.output.contains(
        QStringLiteral("http://127.0.0.1:%1: name lookup ok, TCP ok\n").arg(listener_.port())));
    EXPECT_TRUE(run.output.contains(QLatin1String("default source: vmic")));
    EXPECT_TRUE(run.output.contains(path_ + QLatin1String(" (mode 0")));
    const QStringList backends =
        inWayland() ? QStringList{QStringLiteral("type: Wayland"),
                                  QStringLiteral("shortcut: portal (GlobalShortcuts)"),
                                  QStringLiteral("key posting: Wayland virtual keyboard"),
                                  QStringLiteral("clipboard: Wayland data-control"),
                                  QStringLiteral("frontmost application: Wayland foreign-toplevel")}
                    : QStringList{QStringLiteral("type: X11"), QStringLiteral("shortcut: x11 (XInput2"),
                                  QStringLiteral("key posting: XTest (an X11 session)"),
                                  QStringLiteral("clipboard: X11 selections"),
                                  QStringLiteral("frontmost application: X11 window manager")};
    for (const QString& line : backends) {
        EXPECT_TRUE(run.output.contains(line)) << line.toStdString() << "\n" << run.output.toStdString();
    }
}

// Where something is missing, the exit status says so and one line says how to fix it.
TEST_F(Diagnose, EachProblemGetsALineAndTheExitStatusOne) {
    keyring_.remove(account);
    const Answer run = diagnose();
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(
        QLatin1String("  - No Groq API key is stored: enter it in the settings window.")));
    if (inWayland()) {
        // No portal runs: nothing can bind the shortcut in sway.
        EXPECT_TRUE(run.output.contains(QLatin1String("Read the keyboards directly")))
            << run.output.toStdString();
    }
}

// Over ssh: no display at all. The report says what it cannot check instead of failing, and still checks
// what needs no display.
TEST_F(Diagnose, WithoutADisplayItSaysWhatItCannotCheck) {
    const Answer run = diagnose({QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                 QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("QT_QPA_PLATFORM")});
    EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
    for (const char* expected :
         {"No graphical session here", "DISPLAY: (unset), reachable: cannot check",
          "XEmbed tray cannot check (DISPLAY is unset)", "Groq API key: stored", "default source: vmic"}) {
        EXPECT_TRUE(run.output.contains(QLatin1String(expected))) << expected << "\n"
                                                                  << run.output.toStdString();
    }
}

// It changes nothing: no settings folder or autostart entry for a user who never ran the program, no
// keyring item.
TEST_F(Diagnose, ChangesNothing) {
    QTemporaryDir home;
    const auto before = secretservice::findItems(QString::fromLatin1(credentialServiceName),
                                                 QString::fromLatin1(settingskeys::geminiApiKey));
    const Answer run =
        diagnose({}, {{QStringLiteral("HOME"), home.path()},
                      {QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config"))}});
    EXPECT_TRUE(run.output.contains(QLatin1String("not written yet"))) << run.output.toStdString();
    QStringList made;
    QDirIterator walk(home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        made.append(walk.next());
    }
    EXPECT_TRUE(made.isEmpty()) << made.join(QLatin1Char(' ')).toStdString();
    const auto after = secretservice::findItems(QString::fromLatin1(credentialServiceName),
                                                QString::fromLatin1(settingskeys::geminiApiKey));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->unlocked, before->unlocked);
    EXPECT_EQ(after->locked, before->locked);
}
