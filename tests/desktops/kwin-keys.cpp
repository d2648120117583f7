// Keys for the KDE dictations (tests/desktops/dictate.py): a client of KWin's fake input that reads lines
// "down CODE" and "up CODE" (evdev key codes) from its input and sends each key, answering "ok" once KWin
// has taken it. KWin offers fake input only to a program whose desktop entry names the interface and whose
// Exec= is this program's path (kwin-keys.desktop, installed beside it in the test root).
#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstdio>
#include <cstring>

namespace {
org_kde_kwin_fake_input* fakeInput = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        fakeInput = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};
} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "kwin-keys: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!fakeInput) {
        std::fprintf(stderr, "kwin-keys: KWin offers no fake input to this program\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fakeInput, "kwin-keys", "keys of the desktop tests");
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        char action[8] = {};
        unsigned code = 0;
        if (std::sscanf(line, "%7s %u", action, &code) != 2) {
            continue;
        }
        const uint32_t state = std::strcmp(action, "down") == 0 ? 1 : 0;
        org_kde_kwin_fake_input_keyboard_key(fakeInput, code, state);
        if (wl_display_roundtrip(display) < 0) {
            std::fprintf(stderr, "kwin-keys: KWin ended the connection\n");
            return 1;
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
