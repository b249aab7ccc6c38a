#include "rdpprinters.h"

#include <freerdp/client/cmdline.h>
#include <freerdp/settings.h>

namespace qm::rdp {

bool LocalPrinters::Offer(rdpSettings* settings)
{
    // A printer device without a name stands for all printers of the backend, each announced
    // with its own name and the default flag where CUPS says so.
    const char* params[] = {"printer"};
    return freerdp_client_add_device_channel(settings, 1, const_cast<char**>(params));
}

}  // namespace qm::rdp
