#pragma once
// The requests to the maker's hub: USB control requests wrapped in MSG_HUB_REQUEST, the
// 33-byte header (hub address, completion token) followed by the setup packet and its
// OUT data.

#include <cstdint>

#include "serverlink/Message.h"

enum class HubRequest {
    PortPowerOn,     // class SET_FEATURE(PORT_POWER) to one port
    PortPowerOff,    // class CLEAR_FEATURE(PORT_POWER) to one port
    FlexConnect,     // port 1 to the alternate host
    FlexDisconnect,  // port 1 back
    Reboot,          // hub reset
    HfcOn,
    HfcOff,
    BootRom,
};

// Ports of the hub that can be switched.
inline constexpr uint8_t kHubFirstPort = 1;
inline constexpr uint8_t kHubLastPort = 4;

// The whole message, completion token 0; port is used by the two power requests only.
Message buildHubRequest(HubRequest request, uint32_t hubAddress, uint8_t port = 0);

// The signed result of a MSG_HUB_REQUEST_ACK; 0 (a failure) when the answer is too short
// to hold one.
int32_t hubAckResult(const Message& answer);

// The port-power result by which the server says its hub driver is not active yet.
inline constexpr int32_t kHubDriverNotActive = 1168;
