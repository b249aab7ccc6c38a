#pragma once
// Whether a window could be shown at all, asked before the application object exists (Qt ends the
// process when it cannot open the display it is told to use).
namespace qm {

// True when the X display named by DISPLAY accepts a connection, or a Wayland compositor
// listens on the socket named by WAYLAND_DISPLAY, or QT_QPA_PLATFORM names a platform that
// needs no display server.
bool DisplayAvailable();

}  // namespace qm
