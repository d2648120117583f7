#include "platform/linux/desktopentries/ApplicationDescription.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::xdg;

namespace {

// Only the file name counts, with a version of digits and dots allowed after it: python3.11 is an
// interpreter, but pythonic is not, and neither is shotwell although it begins with sh. An empty
// path is no interpreter.
TEST(Interpreters, AreKnownWhateverTheirVersion) {
    const struct {
        const char* executable;
        bool interpreter;
    } cases[] = {
        {"/usr/bin/python3.11", true},
        {"/usr/bin/perl5.36.0", true},
        {"/usr/bin/ruby3.1", true},
        {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", true},
        {"/usr/bin/node", true},
        {"/usr/bin/nodejs", true},
        {"/usr/bin/dash", true},
        {"/usr/bin/bash", true},
        {"/bin/sh", true},
        {"/usr/bin/zsh", true},
        {"/usr/bin/lua5.4", true},
        {"/usr/bin/gjs-console", false},
        {"/usr/bin/gedit", false},
        {"/usr/bin/pythonic", false},
        {"/usr/bin/shotwell", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInterpreter(QString::fromUtf8(c.executable)), c.interpreter) << c.executable;
    }
}

// A small installation: interpreters and a native program under bin/, scripts and a jar under share/,
// desktop entries under applications/.
class ApplicationDescriptionTest : public ::testing::Test {
protected:
    QTemporaryDir root;

    // The canonical form of a missing file is empty, so a file must be created before its path is
    // used in an entry or a case.
    QString path(const QString& relative) const {
        return QFileInfo(root.filePath(relative)).canonicalFilePath();
    }

    // Every file is made executable, scripts and jars included. It is closed first, so the content
    // is on disk before the permissions change.
    void file(const QString& relative, const QByteArray& body = {}) {
        const QString full = root.filePath(relative);
        QDir().mkpath(QFileInfo(full).path());
        QFile out(full);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(body);
        out.close();
        out.setPermissions(out.permissions() | QFileDevice::ExeOwner);
    }
    // The three values are filled in by one arg() call, so a percent sign with a digit inside one
    // of them is not taken for a placeholder.
    void entry(const QString& id, const QString& name, const QString& exec, const QString& extra = {}) {
        file(QStringLiteral("applications/%1.desktop").arg(id),
             QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n%3")
                 .arg(name, exec, extra)
                 .toUtf8());
    }

    // Programs and scripts are written before the entries, because path() needs them to exist.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        for (const char* program : {"bin/python3.11", "bin/bash", "jvm/bin/java", "bin/editor-bin"}) {
            file(QString::fromUtf8(program));
        }
        for (const char* data : {"share/mytool/mytool.py", "share/notes/launch-notes.sh",
                                 "share/draw/draw.jar", "share/misc/helper.sh"}) {
            file(QString::fromUtf8(data), "#!/bin/sh\n");
        }
        // The entries for Python, Bash and Java start an interpreter with no script. Matching by
        // executable alone would give their names to any script, which is what the test below
        // rules out.
        entry(QStringLiteral("python3.11"), QStringLiteral("Python (v3.11)"), path("bin/python3.11"),
              QStringLiteral("Terminal=true\nNoDisplay=true\n"));
        entry(QStringLiteral("bash"), QStringLiteral("Bash"), path("bin/bash"));
        entry(QStringLiteral("openjdk-17-java"), QStringLiteral("OpenJDK Java 17 Runtime"),
              path("jvm/bin/java") + QStringLiteral(" -jar"));
        entry(QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), path("bin/editor-bin") + " %F");
        // This program is not created, so the entry can only be found by its name or id, not by
        // its executable.
        entry(QStringLiteral("scribbler-gtk"), QStringLiteral("Scribbler"),
              QStringLiteral("/opt/scribbler/scribbler %U"));
        // This entry names the script itself as its program, while the next one names java and
        // passes the jar as an argument.
        entry(QStringLiteral("notes"), QStringLiteral("Notes"), path("share/notes/launch-notes.sh"));
        entry(QStringLiteral("draw"), QStringLiteral("Draw"),
              path("jvm/bin/java") + QStringLiteral(" -jar ") + path("share/draw/draw.jar"));
    }
};

TEST_F(ApplicationDescriptionTest, InterpretedProgramsAreNeverNamedAfterTheirInterpreter) {
    DesktopEntryIndex entries({root.filePath(QStringLiteral("applications"))});
    const QString python = path("bin/python3.11");
    const QString bash = path("bin/bash");
    const QString java = path("jvm/bin/java");
    // The name comes from a matching entry if there is one, then from the window class, then from
    // the command name. The Tk window shows the first: its class says nothing, but the script
    // among its arguments is the program of the Notes entry. With no class or entry, helper.sh is
    // named by its command name. The jar is also started by the Draw entry, yet that window keeps
    // its class as its name.
    const struct {
        const char* label;
        QStringList windowNames; // class, instance
        QString executable;
        QStringList arguments;
        // Used as the name only when the window has no class and no entry fits, as in the last
        // case, where it is python3.
        QString commandName;
        const char* name;
        const char* entryId; // nullptr: no entry
    } cases[] = {
        {"python script named by its class",
         {"Mytool", "mytool"},
         python,
         {"python3", "-u", path("share/mytool/mytool.py")},
         "mytool.py",
         "Mytool",
         nullptr},
        {"python program whose own entry's Name is its class",
         {"Scribbler", "scribbler"},
         python,
         {"python3", "/opt/scribbler/main.py"},
         "python3",
         "Scribbler",
         "scribbler-gtk"},
        {"native program named from its entry by executable",
         {"Editor-bin-main", "editor-bin-main"},
         path("bin/editor-bin"),
         {"editor-bin"},
         "editor-bin",
         "Editor",
         "org.example.Editor"},
        {"shell script its own entry starts",
         {"Tk", "tk"},
         bash,
         {"bash", path("share/notes/launch-notes.sh")},
         "launch-notes.sh",
         "Notes",
         "notes"},
        {"shell script without a class or an entry",
         {"", ""},
         bash,
         {"/bin/bash", path("share/misc/helper.sh")},
         "helper.sh",
         "helper.sh",
         nullptr},
        {"java -jar named by its class",
         {"net-example-Drawing", "sun-awt-X11-XFramePeer"},
         java,
         {"java", "-Xmx1g", "-cp", path("share/draw/draw.jar"), "-jar", path("share/draw/draw.jar")},
         "java",
         "net-example-Drawing",
         nullptr},
        {"python -c without a class",
         {},
         python,
         {"python3", "-c", "import gi"},
         "python3",
         "python3",
         nullptr},
    };
    for (const auto& c : cases) {
        const auto app = describeApplication(entries, c.windowNames, 4242,
                                             ProcessImage::from(c.executable, c.arguments, c.commandName));
        EXPECT_EQ(app.localizedName.toStdString(), c.name) << c.label;
        EXPECT_EQ(app.pid, 4242) << c.label;
        for (const QString& name : c.windowNames) {
            // A window may report empty names, and those are not expected among the identifiers.
            if (!name.isEmpty()) {
                EXPECT_TRUE(app.identifiers.contains(name)) << c.label;
            }
        }
        if (c.entryId) {
            EXPECT_TRUE(app.identifiers.contains(QString::fromUtf8(c.entryId))) << c.label;
        }
        // Whatever the name turned out to be, the interpreter's own entry must not be among the
        // identifiers, or every script run by it would count as the same application.
        for (const char* interpreterEntry : {"python3.11", "bash", "openjdk-17-java"}) {
            EXPECT_FALSE(app.identifiers.contains(QString::fromUtf8(interpreterEntry))) << c.label;
        }
        // Terminal=true stands only in the Python entry, which no case may pick up.
        EXPECT_FALSE(app.isTerminal) << c.label;
    }
}

TEST_F(ApplicationDescriptionTest, ProcessImageOfThisProcess) {
    const auto image = ProcessImage::of(QCoreApplication::applicationPid());
    // The image holds the canonical path, so the expected path is made canonical too.
    EXPECT_EQ(image.executable, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    EXPECT_FALSE(image.interpreted);
    EXPECT_FALSE(image.commandName.isEmpty());
    // Process id 0 belongs to no process that can be looked up, so the image comes back empty
    // instead of failing.
    EXPECT_TRUE(ProcessImage::of(0).executable.isEmpty());
}

} // namespace
