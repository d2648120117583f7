#pragma once

#include "models/DictationError.h"
#include "services/cloud/HttpSession.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << '"' << bytes.toStdString() << '"';
}

namespace talvex::testsupport {

using Server = LoopbackHttpServer;

// Short enough for the stall cases to end quickly, long enough that a loaded machine does not trip it.
inline HttpSession::Options quickOptions() {
    HttpSession::Options options;
    options.idleTimeout = std::chrono::milliseconds(300);
    options.connectTimeout = std::chrono::seconds(5);
    return options;
}

inline Result<QString> success(const char* text) {
    return QString::fromUtf8(text);
}
inline Result<QString> serverError(const char* text) {
    return DictationError::serverError(QString::fromUtf8(text));
}
inline Result<QString> platformError(const char* message) {
    return Error::platform(QString::fromUtf8(message));
}

// Same outcome: the same text, or the same kind of failure with the same message.
inline void expectOutcome(const Result<QString>& actual, const Result<QString>& expected) {
    if (expected.ok()) {
        ASSERT_TRUE(actual.ok()) << "failed with: " << actual.error().message().toStdString();
        EXPECT_EQ(actual.value(), expected.value());
        return;
    }
    ASSERT_FALSE(actual.ok()) << "succeeded with: " << actual.value().toStdString();
    EXPECT_EQ(actual.error().message(), expected.error().message());
    const auto& actualKind = actual.error().dictationError();
    const auto& expectedKind = expected.error().dictationError();
    ASSERT_EQ(actualKind.has_value(), expectedKind.has_value()) << "a platform error where a pipeline error "
                                                                   "was expected, or the reverse";
    if (expectedKind) {
        EXPECT_EQ(int(actualKind->kind()), int(expectedKind->kind()));
    }
}

// The head libcurl sends before our own headers.
inline QByteArray standardHead(const char* method, const QByteArray& target, const Server& server) {
    return QByteArray(method) + ' ' + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
           "\r\nUser-Agent: TalvexVoice\r\nAccept: */*\r\n";
}

} // namespace talvex::testsupport
