// TEMPORARY: replaced when the data server link (main_dataserver.cpp) lands. These stand-ins only let the session window link and run in its own
// tests; the integrator deletes this file when those areas are merged.
#include "main_u.h"
#include "platform/rdp/MsRdpClient.h"

int Tmain::OpenClientConnections() const
{
    return 0;
}
