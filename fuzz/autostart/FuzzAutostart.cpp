// Feeds autostart entries to the code that keeps the program's own one up to date. The first byte
// chooses:
//
// - even: the rest is an entry file found in the autostart folder. It must never crash, and the file
//   may only change when it is byte for byte an entry this program writes (with or without the icon line,
//   written out here independently) naming a program that is gone; it then names the installed program.
//   An entry turned off is never touched.
// - odd: the rest is the path of a program that is gone. The entry written for it must name it, be found
//   to be ours and, since its program is gone, be replaced by one naming the installed program: the Exec
//   quoting must turn back into the same path.
#include "common/FuzzSupport.h"
#include "common/ScratchDir.h"

#include "models/ApplicationId.h"
#include "platform/linux/desktop/XdgAutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using talvex::XdgAutostartEntry;

namespace {

struct Scene {
    QString autostartDir;
    QString bin;
    QString installed; // the program, installed in `bin`
};

const Scene& scene() {
    static const Scene made = [] {
        Scene s;
        const QString& dir = fuzzsupport::scratchDir();
        s.autostartDir = dir + QStringLiteral("/autostart");
        s.bin = dir + QStringLiteral("/bin");
        QDir().mkpath(s.autostartDir);
        QDir().mkpath(s.bin);
        s.installed = s.bin + QStringLiteral("/talvexvoice");
        fuzzsupport::writeFile(s.installed, "#!/bin/sh\n");
        QFile::setPermissions(s.installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return s;
    }();
    return made;
}

// The program's own entry, as the desktop entry format and the program's documentation describe it.
QByteArray ownEntry(const QString& program, bool withIcon) {
    QByteArray text = "[Desktop Entry]\nType=Application\nName=TalvexVoice\nComment=Push-to-talk dictation\n"
                      "Exec=" +
                      XdgAutostartEntry::execValue(program).toUtf8() + "\n";
    if (withIcon) {
        text += "Icon=" + QByteArray(talvex::applicationId) + "\n";
    }
    return text + "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// The Exec value's program: quotes off, the string rule's escapes undone, then the quoting's.
QString unquoted(const QByteArray& value) {
    const QString text = QString::fromUtf8(value);
    if (text.size() < 2 || !text.startsWith(u'"') || !text.endsWith(u'"')) {
        return {};
    }
    QString unescaped;
    const QString inner = text.mid(1, text.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        if (inner[i] == u'\\' && i + 1 < inner.size() && inner[i + 1] == u'\\') {
            ++i;
        }
        unescaped += inner[i];
    }
    unescaped.replace(QLatin1String("%%"), QLatin1String("%"));
    QString program;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == u'\\' && i + 1 < unescaped.size()) {
            ++i;
        }
        program += unescaped[i];
    }
    return program;
}

bool isOwnEntry(const QByteArray& content) {
    const qsizetype start = content.indexOf("\nExec=");
    if (start < 0) {
        return false;
    }
    const qsizetype valueStart = start + 6;
    const qsizetype end = content.indexOf('\n', valueStart);
    const QString program = unquoted(content.mid(valueStart, end < 0 ? -1 : end - valueStart));
    return !program.isEmpty() && (content == ownEntry(program, true) || content == ownEntry(program, false));
}

void foundEntry(const QByteArray& content) {
    XdgAutostartEntry entry(scene().autostartDir, scene().installed, {scene().bin});
    fuzzsupport::writeFile(entry.path(), content);
    const XdgAutostartEntry::State state = entry.state();
    FUZZ_CHECK(state != XdgAutostartEntry::State::absent, QStringLiteral("a present entry read as absent"));
    entry.ensureRegistered();
    const QByteArray after = fuzzsupport::readFile(entry.path());
    if (after != content) {
        FUZZ_CHECK(state == XdgAutostartEntry::State::enabled,
                   QStringLiteral("an entry turned off was replaced"));
        FUZZ_CHECK(isOwnEntry(content), QStringLiteral("someone else's entry was replaced"));
        FUZZ_CHECK(after == ownEntry(QStringLiteral("talvexvoice"), true),
                   QStringLiteral("replaced by:\n%1").arg(QString::fromUtf8(after)));
    }
    QFile::remove(entry.path());
}

void programGone(const QByteArray& bytes) {
    // Under a folder that does not exist, so that no ".." in the path can reach a real file.
    const QString gone = QStringLiteral("/nonexistent-talvex-fuzz/") + QString::fromUtf8(bytes);
    XdgAutostartEntry old(scene().autostartDir, gone, {scene().bin});
    old.ensureRegistered();
    const QByteArray written = fuzzsupport::readFile(old.path());
    bool writable = true;
    for (const QChar c : gone) {
        writable = writable && c.category() != QChar::Other_Control;
    }
    if (writable) {
        FUZZ_CHECK(written == ownEntry(gone, true),
                   QStringLiteral("written for [%1]:\n%2").arg(gone, QString::fromUtf8(written)));
    } else {
        FUZZ_CHECK(written.isEmpty(), QStringLiteral("an entry spread over lines for [%1]").arg(gone));
    }

    XdgAutostartEntry current(scene().autostartDir, scene().installed, {scene().bin});
    current.ensureRegistered();
    const QByteArray replaced = fuzzsupport::readFile(current.path());
    FUZZ_CHECK(
        replaced == ownEntry(QStringLiteral("talvexvoice"), true),
        QStringLiteral("the entry of the gone [%1] stayed:\n%2").arg(gone, QString::fromUtf8(replaced)));
    QFile::remove(current.path());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)scene();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    if (input.byte() % 2 == 0) {
        foundEntry(input.rest());
    } else {
        programGone(input.rest());
    }
    return 0;
}
