#pragma once

#include <QString>

namespace talvex {

// Short system sounds: "Tink" when a recording starts, "Pop" when it ends.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // A sound that cannot be played plays nothing; never an error.
    virtual void play(const QString& name) = 0;
};

// Starting the program when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Registers the program; failures are ignored by the caller.
    virtual void ensureRegistered() = 0;
};

} // namespace talvex
