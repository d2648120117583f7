#pragma once

// Helpers the fuzz targets share: reading the fuzzer's bytes piece by piece, and failing loudly (the
// input then lands in a crash file that scripts/run-fuzzers.sh prints).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : bytes_(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size))) {}

    bool atEnd() const { return position_ >= bytes_.size(); }
    // The next byte, 0 once the input is used up.
    std::uint8_t byte() { return atEnd() ? 0 : std::uint8_t(bytes_[position_++]); }
    // The bytes up to the separator (left out) or the end.
    QByteArray until(char separator) {
        qsizetype end = bytes_.indexOf(separator, position_);
        const qsizetype next = end < 0 ? bytes_.size() : end + 1;
        if (end < 0) {
            end = bytes_.size();
        }
        QByteArray piece(bytes_.constData() + position_, end - position_);
        position_ = next;
        return piece;
    }
    QByteArray rest() {
        QByteArray piece(bytes_.constData() + position_, bytes_.size() - position_);
        position_ = bytes_.size();
        return piece;
    }

private:
    QByteArray bytes_;
    qsizetype position_ = 0;
};

[[noreturn]] inline void fail(const char* invariant, const QString& detail) {
    std::fprintf(stderr, "\n*** invariant broken: %s\n*** %s\n", invariant, qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzsupport

// Checks an invariant; `detail` (a QString expression) is only built when it does not hold.
#define FUZZ_CHECK(condition, detail)                                                                        \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::fuzzsupport::fail(#condition, (detail));                                                       \
        }                                                                                                    \
    } while (false)
