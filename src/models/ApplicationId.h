#pragma once

// The names the desktop knows the program by. The build reads `applicationId` from this file for the
// installed desktop entry, icons and AppStream metadata, so it is written here and nowhere else.
namespace talvex {

// Reverse-DNS id: the desktop entry's file name, the icon name, the AppStream id, the single-instance name
// on the session bus and the id the desktop portal is told.
inline constexpr const char* applicationId = "org.talvexvoice.TalvexVoice";
// The installed program's file name.
inline constexpr const char* executableName = "talvexvoice";

} // namespace talvex
