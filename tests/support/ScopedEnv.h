#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace talvex::testsupport {

// Sets (or, with no value, unsets) an environment variable for the lifetime of the object and puts back
// what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : ScopedEnv(name, std::nullopt) {
        qputenv(name, value);
    }
    ScopedEnv(const char* name, std::nullopt_t) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) {
            old_ = qgetenv(name);
        }
        qunsetenv(name);
    }
    ScopedEnv(const char* name, const QString& value) : ScopedEnv(name, value.toLocal8Bit()) {}
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name, QByteArray(value)) {}
    ~ScopedEnv() {
        if (old_) {
            qputenv(name_, *old_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

} // namespace talvex::testsupport
