// A small Qt program the insertion tests type into and copy from. It is driven line by line on stdin
// (fields separated by tabs, texts percent-encoded UTF-8) and answers each line on stdout, so a test can
// check what arrived without going through the accessibility bus it is testing.
//
//   focus NAME | text NAME | set NAME TEXT | select NAME START END | caret NAME POS
//   copy FORMAT DATA [FORMAT DATA...] | copy-image WIDTH HEIGHT | clipboard-formats | clipboard-data FORMAT
//   stop-on-change NAME: the program stops itself (SIGSTOP) in the middle of NAME's next change, before
//                        it answers whatever made the change
//   quit
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Serves a test driver from inside the Qt event loop, so each command runs on the GUI thread
// between other events. The notifier in main collects bytes from stdin, cuts them at newlines and
// passes each line to Target::handle, which finds widgets by object name, acts on them or on the
// clipboard, and writes one reply line through answer. Percent-encoding keeps a tab or newline
// within a text from being read as a separator. The "ready" line, with the window id, goes out
// once the window is shown and before the loop starts.
QByteArray encode(const QByteArray& bytes) {
    return bytes.toPercentEncoding();
}
QByteArray decode(const QByteArray& field) {
    return QByteArray::fromPercentEncoding(field);
}

// Stdout to a pipe is fully buffered, so without the flush a reply would stay in this process
// while the driver waits for it. fputs stops at the first zero byte; encoded payloads hold none,
// as a zero travels as %00.
void answer(const QByteArray& line) {
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Target : public QWidget {
public:
    Target() {
        setWindowTitle(QStringLiteral("talvex-qt-target"));
        auto* layout = new QVBoxLayout(this);
        plain_ = addLine(layout, QStringLiteral("plain"));
        multi_ = new QPlainTextEdit(this);
        name(multi_, QStringLiteral("multi"));
        layout->addWidget(multi_);
        auto* readOnly = addLine(layout, QStringLiteral("readonly"));
        readOnly->setText(QStringLiteral("fixed"));
        readOnly->setReadOnly(true);

        // A focusable container whose only text field sits three generations below it.
        auto* nested = new QFrame(this);
        name(nested, QStringLiteral("nested"));
        nested->setFocusPolicy(Qt::StrongFocus);
        nested->setFrameShape(QFrame::Box);
        auto* nestedLayout = new QVBoxLayout(nested);
        auto* level1 = new QWidget(nested);
        name(level1, QStringLiteral("level1"));
        nestedLayout->addWidget(level1);
        auto* level1Layout = new QVBoxLayout(level1);
        auto* level2 = new QWidget(level1);
        name(level2, QStringLiteral("level2"));
        level1Layout->addWidget(level2);
        auto* level2Layout = new QVBoxLayout(level2);
        auto* deep = new QLineEdit(level2);
        name(deep, QStringLiteral("deep"));
        deep->setFocusPolicy(Qt::ClickFocus);
        level2Layout->addWidget(deep);
        layout->addWidget(nested);
        resize(480, 360);
    }

    // The field count is part of most matches, so "focus" without a name falls through to "error
    // unknown command". Widget names are used as sent; texts, clipboard data and format names are
    // percent-decoded.
    void handle(const QByteArray& line) {
        const QList<QByteArray> f = line.split('\t');
        const QByteArray& cmd = f.value(0);
        if (cmd == "quit") {
            answer("ok");
            QApplication::quit();
        } else if (cmd == "focus" && f.size() == 2) {
            QWidget* w = findChild<QWidget*>(QString::fromUtf8(f[1]));
            if (!w) {
                return answer("error no such widget");
            }
            // setFocus on a widget in an inactive window takes effect only once that window is
            // active, hence this order. The "ok" means that focus was asked for, not that the
            // window system has granted it.
            activateWindow();
            w->setFocus(Qt::OtherFocusReason);
            answer("ok");
        } else if (cmd == "text" && f.size() == 2) {
            answer("text\t" + encode(textOf(QString::fromUtf8(f[1])).toUtf8()));
        } else if (cmd == "set" && f.size() == 3) {
            setTextOf(QString::fromUtf8(f[1]), QString::fromUtf8(decode(f[2])));
            answer("ok");
        } else if ((cmd == "select" && f.size() == 4) || (cmd == "caret" && f.size() == 3)) {
            const QString which = QString::fromUtf8(f[1]);
            const int start = f[2].toInt();
            // A caret is a selection whose ends coincide: "caret plain 4" gives start and end 4.
            // "select plain 2 5" becomes setSelection(2, 3), as QLineEdit takes a length where the
            // command gives an end.
            const int end = cmd == "select" ? f[3].toInt() : start;
            if (auto* edit = findChild<QLineEdit*>(which)) {
                edit->setSelection(start, end - start);
                if (start == end) {
                    edit->setCursorPosition(start);
                }
            } else if (auto* editor = findChild<QPlainTextEdit*>(which)) {
                // textCursor() returns a copy, so nothing moves in the editor until setTextCursor.
                // The first setPosition also moves the anchor; the second keeps it there and
                // stretches the selection to end.
                QTextCursor cursor = editor->textCursor();
                cursor.setPosition(start);
                cursor.setPosition(end, QTextCursor::KeepAnchor);
                editor->setTextCursor(cursor);
            }
            answer("ok");
        } else if (cmd == "stop-on-change" && f.size() == 2) {
            auto* edit = findChild<QLineEdit*>(QString::fromUtf8(f[1]));
            if (!edit) {
                return answer("error no such widget");
            }
            // The lambda runs directly within the textChanged emission, so the process freezes
            // with the change half done and stays frozen until it gets SIGCONT. Being single-shot,
            // the connection lets later changes through.
            connect(
                edit, &QLineEdit::textChanged, this, []() { ::raise(SIGSTOP); }, Qt::SingleShotConnection);
            answer("ok");
        } else if (cmd == "copy" && f.size() >= 3 && f.size() % 2 == 1) {
            // An odd field count means the command plus whole pairs: 5 fields give i = 1 and i =
            // 3. All formats go into one object because each setMimeData replaces the clipboard's
            // content; the clipboard then owns the object.
            auto* mime = new QMimeData;
            for (qsizetype i = 1; i + 1 < f.size(); i += 2) {
                mime->setData(QString::fromUtf8(decode(f[i])), decode(f[i + 1]));
            }
            QApplication::clipboard()->setMimeData(mime);
            answer("ok");
        } else if (cmd == "copy-image" && f.size() == 3) {
            QImage image(f[1].toInt(), f[2].toInt(), QImage::Format_RGB32);
            // QImage leaves its pixels uninitialized, so the fill is what gives the image a known
            // content.
            image.fill(QColor(20, 120, 220));
            QApplication::clipboard()->setImage(image);
            answer("ok");
        } else if (cmd == "clipboard-formats") {
            const QMimeData* mime = QApplication::clipboard()->mimeData();
            QByteArray out = "formats";
            // A format such as text/plain goes out as text%2Fplain. An empty clipboard gives the
            // bare word "formats".
            for (const QString& format : mime ? mime->formats() : QStringList()) {
                out += '\t' + encode(format.toUtf8());
            }
            answer(out);
        } else if (cmd == "clipboard-data" && f.size() == 2) {
            const QMimeData* mime = QApplication::clipboard()->mimeData();
            answer("data\t" + encode(mime ? mime->data(QString::fromUtf8(decode(f[1]))) : QByteArray()));
        } else {
            answer("error unknown command");
        }
    }

private:
    // The object name is what findChild looks up in handle; the accessible name shows the same
    // word to assistive technology, so both sides of a test can use one name.
    static void name(QWidget* w, const QString& n) {
        w->setObjectName(n);
        w->setAccessibleName(n);
    }
    QLineEdit* addLine(QVBoxLayout* layout, const QString& n) {
        auto* edit = new QLineEdit(this);
        name(edit, n);
        layout->addWidget(edit);
        return edit;
    }
    QString textOf(const QString& which) {
        if (auto* edit = findChild<QLineEdit*>(which)) {
            return edit->text();
        }
        if (auto* editor = findChild<QPlainTextEdit*>(which)) {
            return editor->toPlainText();
        }
        return {};
    }
    // This goes through the widget's own API, so it changes a read-only field too, and a changed
    // line edit emits textChanged, which sets off an armed stop-on-change before handle can
    // answer.
    void setTextOf(const QString& which, const QString& text) {
        if (auto* edit = findChild<QLineEdit*>(which)) {
            edit->setText(text);
        } else if (auto* editor = findChild<QPlainTextEdit*>(which)) {
            editor->setPlainText(text);
        }
    }

    QLineEdit* plain_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("talvex-qt-target"));
    Target target;
    target.show();
    // Holds the unfinished line between reads. If "focus pl" arrives first and "ain\nquit\n" next,
    // the first read handles nothing and the second handles two lines.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &target, [&]() {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A read of 0 means the driver has closed its end, so the program does not outlive the
        // test that started it.
        if (n <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            target.handle(line);
        }
    });
    answer("ready\t" + QByteArray::number(target.winId()));
    return app.exec();
}
