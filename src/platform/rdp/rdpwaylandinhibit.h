#pragma once
// The desktop's shortcuts held back on a native Wayland session: the compositor's
// keyboard-shortcuts-inhibit protocol, for a window's surface on the default seat. A compositor
// that does not offer it (weston) keeps its shortcuts; the caller is told by a null inhibitor.
#include <memory>

#include "rdpsessionface.h"

namespace qm::rdp {

// Null when the application is no native Wayland client, the window has no surface yet or the
// compositor lacks the protocol. `changed` follows the compositor's active/inactive events; the
// inhibitor starts inactive.
std::unique_ptr<ShortcutsInhibitor> InhibitWaylandShortcuts(QWindow* window, InhibitorActiveChanged changed);

}  // namespace qm::rdp
