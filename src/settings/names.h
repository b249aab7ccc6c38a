#pragma once
// The names of the per-user settings, shared by every window that reads or writes them.
#include <QString>

namespace setting {

// The sign-in window.
inline const QString UserName = QStringLiteral("username");    // remembered user name, as typed
inline const QString Password = QStringLiteral("password");    // remembered password (protected)
inline const QString LoginMode = QStringLiteral("LoginMode");  // the way of signing in used last
inline const QString UseDefaultBrowser = QStringLiteral("UseDefaultBrowser");
inline const QString SSOReminderShown = QStringLiteral("dsa_ssoreminder");  // "don't show again"

// The session window's place.
inline const QString DefaultMonitor = QStringLiteral("default_monitor");
inline const QString WindowState = QStringLiteral("window_state");
inline const QString WindowSizeX = QStringLiteral("window_sizex");
inline const QString WindowSizeY = QStringLiteral("window_sizey");
inline const QString WindowPosX = QStringLiteral("window_posx");
inline const QString WindowPosY = QStringLiteral("window_posy");

}  // namespace setting
