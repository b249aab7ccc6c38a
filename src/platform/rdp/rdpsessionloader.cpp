// Where the control's sessions come from: the RDP library linked into the program (tests), or
// else the RDP module, loaded once, at the first session, and kept for the rest of the run.
#include <dlfcn.h>

#include <QFile>

#include <mutex>

#include "platform/modulefile.h"
#include "rdpsessionface.h"

// Defined only where the RDP library is part of the program itself.
#pragma weak qm_rdp_session_create

namespace qm::rdp {

namespace {

qm_rdp_session_create_fn LoadModule(QString* error)
{
    static std::mutex lock;
    static qm_rdp_session_create_fn create = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (create) return create;
    // RTLD_GLOBAL: the module's overrides of library functions (rdphooks, the sound channel's
    // add-in lookup) must come before the libraries' own definitions in the global scope, so that
    // FreeRDP, WinPR and the channel add-ins FreeRDP loads later all call them. RTLD_NOW: a
    // missing symbol is an error here, not a crash in the middle of a session.
    const QByteArray path = QFile::encodeName(ModuleFile(QM_RDP_MODULE_FILE));
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        if (error) *error = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    create = reinterpret_cast<qm_rdp_session_create_fn>(::dlsym(handle, "qm_rdp_session_create"));
    if (!create && error) *error = QStringLiteral("The remote desktop module is incomplete.");
    // Stays loaded for the rest of the run: FreeRDP's threads and add-ins cannot be unloaded safely.
    return create;
}

}  // namespace

std::unique_ptr<SessionFace> CreateSession(SessionEvents events, QString* error)
{
    qm_rdp_session_create_fn create = &::qm_rdp_session_create;
    if (!create) create = LoadModule(error);
    if (!create) return nullptr;
    return std::unique_ptr<SessionFace>(create(&events));
}

}  // namespace qm::rdp
