/*
 * Tells keyboards from other input devices by asking for each of the 26 letter key codes and
 * stopping at the first one missing, so a mouse does not pass.
 */
#include "platform/linux/evdev/EvdevDevices.h"

namespace talvex::evdev {

bool isKeyboard(const EvdevDevice& device) {
    static constexpr std::uint16_t letterKeys[] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (const std::uint16_t key : letterKeys) {
        if (!device.hasKey(key)) {
            return false;
        }
    }
    return true;
}

} // namespace talvex::evdev
