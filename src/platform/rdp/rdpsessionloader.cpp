// Where the control's sessions come from: the RDP library linked into the program (tests), or
// else the RDP module, loaded at the first session.
#include "platform/module.h"
#include "rdpsessionface.h"

// Defined only where the RDP library is part of the program itself.
#pragma weak qm_rdp_module

namespace qm::rdp {

namespace {

RdpModule* Module(QString* error)
{
    RdpModule* (*const linked)() = &::qm_rdp_module;
    RdpModule* module = linked ? linked() : nullptr;
    // Global: the module's overrides of library functions (rdphooks.h) must come before the
    // libraries' own definitions, so that FreeRDP, WinPR and the channel add-ins FreeRDP loads
    // later all call them.
    if (!module)
        module = LoadModule<RdpModule>(QM_RDP_MODULE_FILE, "qm_rdp_module", ModuleSymbols::Global, error);
    return module;
}

}  // namespace

std::unique_ptr<SessionFace> CreateSession(SessionEvents events, QString* error)
{
    RdpModule* module = Module(error);
    if (!module) return nullptr;
    return module->CreateSession(std::move(events));
}

std::unique_ptr<ShortcutsInhibitor> InhibitShortcuts(QWindow* window, InhibitorActiveChanged changed)
{
    QString error;
    RdpModule* module = Module(&error);
    if (!module) return nullptr;
    return module->InhibitShortcuts(window, std::move(changed));
}

}  // namespace qm::rdp
