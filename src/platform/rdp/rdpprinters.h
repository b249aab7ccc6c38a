#pragma once
// Local printers offered to the remote desktop: every printer of the local CUPS server (the one
// libcups finds, e.g. through CUPS_SERVER), the default one marked as default, through FreeRDP's
// printer channel and its CUPS backend. No CUPS server or no printer: nothing is offered.
typedef struct rdp_settings rdpSettings;

namespace qm::rdp {

class LocalPrinters {
public:
    // Adds the printer device; the channel lists the printers itself when the session starts.
    static bool Offer(rdpSettings* settings);
};

}  // namespace qm::rdp
