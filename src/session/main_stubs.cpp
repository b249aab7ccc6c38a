// TEMPORARY: replaced when the remote desktop handling (main_rdp.cpp) and the data server link
// (main_dataserver.cpp) land. These stand-ins only let the session window link and run in its own
// tests; the integrator deletes this file when those areas are merged.
#include "main_u.h"
#include "platform/rdp/MsRdpClient.h"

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
int Tmain::OpenClientConnections() const
{
    return 0;
}
// TEMPORARY until main_rdp.cpp lands: only what the connect sequence needs of the connect step.
void Tmain::StartRemoteDesktop()
{
    MsRdpClient->Server = ServerIp;
    MsRdpClient->UserName = sUserName;
    MsRdpClient->Connect();
}
