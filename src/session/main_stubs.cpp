// TEMPORARY: replaced when the remote desktop handling (main_rdp.cpp) lands (the data server
// link's part is in main_dataserver.cpp). These stand-ins only let the session window link and run in its own
// tests; the integrator deletes this file when those areas are merged.
#include "main_u.h"

#include <QTimer>

void Tmain::ResizeTimerTimer()
{
    ResizeTimer->stop();
}
void Tmain::MsRdpClientDisconnected(int32_t)
{
    close();
}
void Tmain::MsRdpClientFatalError(int32_t) {}
