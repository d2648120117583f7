// Feeds arbitrary bytes to the stored-shortcut decoder: it must never crash, and whatever it accepts
// must survive its own encoding unchanged.
#include "models/HotKey.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto decoded = talvex::HotKey::fromJson(input);
    if (decoded) {
        const auto again = talvex::HotKey::fromJson(decoded->toJson());
        if (!again || !(*again == *decoded)) {
            std::abort();
        }
        (void)decoded->keyCapNames();
    }
    return 0;
}
