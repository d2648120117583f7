#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace talvex {

// The pipeline's own failures; the message of each is what the user sees.
class DictationError {
public:
    enum class Kind { serverError, invalidURL, invalidResponse, invalidAPIKey, audioFormatCreationFailed };

    static DictationError serverError(QString text) {
        return DictationError(Kind::serverError, std::move(text));
    }
    static DictationError invalidURL() { return DictationError(Kind::invalidURL); }
    static DictationError invalidResponse() { return DictationError(Kind::invalidResponse); }
    static DictationError invalidAPIKey() { return DictationError(Kind::invalidAPIKey); }
    static DictationError audioFormatCreationFailed() {
        return DictationError(Kind::audioFormatCreationFailed);
    }

    Kind kind() const { return kind_; }
    QString message() const;

    friend bool operator==(const DictationError&, const DictationError&) = default;

private:
    explicit DictationError(Kind kind, QString text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    QString text_;
};

// Any failure that reaches the user: either one of ours, or a platform failure (network, time-out, sound
// server) carried by its readable description. Beside the sentence the user reads it may carry what went
// wrong in the system's own terms (a library's error code, an errno, an HTTP status), for the log and bug
// reports; never shown in place of the message, and never holding a secret or dictated text.
class Error {
public:
    Error(DictationError error) : dictation_(std::move(error)) {} // NOLINT: implicit on purpose
    static Error platform(QString message, QString detail = {}) {
        Error error(std::move(message));
        error.detail_ = std::move(detail);
        return error;
    }

    const std::optional<DictationError>& dictationError() const { return dictation_; }
    bool is(DictationError::Kind kind) const { return dictation_ && dictation_->kind() == kind; }
    QString message() const { return dictation_ ? dictation_->message() : platformMessage_; }
    // Empty when nothing more is known than the message says.
    const QString& detail() const { return detail_; }
    Error withDetail(QString detail) const {
        Error copy = *this;
        copy.detail_ = std::move(detail);
        return copy;
    }

private:
    explicit Error(QString message) : platformMessage_(std::move(message)) {}
    std::optional<DictationError> dictation_;
    QString platformMessage_;
    QString detail_;
};

// The value of an operation that may fail.
template <typename T> class Result {
public:
    Result(T value) : state_(std::move(value)) {}                     // NOLINT: implicit on purpose
    Result(Error error) : state_(std::move(error)) {}                 // NOLINT
    Result(DictationError error) : state_(Error(std::move(error))) {} // NOLINT

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(state_); }
    T& value() { return std::get<T>(state_); }
    const Error& error() const { return std::get<Error>(state_); }

private:
    std::variant<T, Error> state_;
};

// An operation that may fail but gives nothing back when it succeeds; `Result<void>{}` is the success.
template <> class Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}                 // NOLINT: implicit on purpose
    Result(DictationError error) : error_(Error(std::move(error))) {} // NOLINT

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

} // namespace talvex
