// Placeholder until the FreeRDP session lands: never connects.
#include "MsRdpClient.h"

#include <stdexcept>

namespace qm {

TMsRdpClient::TMsRdpClient(QWidget* parent) : QWidget(parent) {}
TMsRdpClient::~TMsRdpClient() = default;
void TMsRdpClient::Connect() {}
short TMsRdpClient::Connected() const
{
    return 0;
}
void TMsRdpClient::UpdateSessionDisplaySettings(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t)
{
    throw std::runtime_error("not connected");
}
void TMsRdpClient::Reconnect(uint32_t, uint32_t) {}

}  // namespace qm
