#pragma once
// Payloads of requests and results that stay inside the process (no text form). They are
// copied by value into events; owned buffers are duplicated with every copy.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "core/EventBus.h"
#include "core/IdBase64.h"
#include "core/SharedFd.h"
#include "core/SyncReply.h"

class Transport;
class LookupService;
class wxWindow;

// EVT_BIND_ACK: the server's answer to a use request; result 0 is success.
class BindAckEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(BindAckEvent)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};

// EVT_UNBIND_ACK: the server's answer to a release.
class UnbindAckEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(UnbindAckEvent)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};

// EVT_PORT_POWER_CONTROL: switch a hub port, 1 on, 0 off.
class PortPowerControlPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(PortPowerControlPayload)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t on = 0;
};

// EVT_PORT_POWER_CONTROL_ACK: 0 is success.
class PortPowerControlAckPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(PortPowerControlAckPayload)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};

// EVT_REQUEST_DEVICE_PASSWORD: wrongPassword is 1 when the server refused the last one.
class RequestDevicePasswordPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(RequestDevicePasswordPayload)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t wrongPassword = 0;
};

// EVT_GET_BOUND_TIME_ACK (bind time from the server) and EVT_GET_LAST_ACCESS_ACK
// (seconds since the last access). The class name keeps its historical spelling.
class QuafliedAddressTimePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(QuafliedAddressTimePayload)
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int64_t time = 0;
};

// EVT_GET_PASSWORD: a worker asks the user for a key password and waits on the handle;
// an answer is the password, an empty answer or a dropped handle means cancel.
class GetPasswordPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(GetPasswordPayload)
    GetPasswordPayload() = default;
    GetPasswordPayload(const wxString& text, ReplyHandle handle) : prompt(text), reply(std::move(handle)) {}
    wxString prompt;
    ReplyHandle reply;
};

// EVT_CLEAR_AUTO_USE: only "*" (every rule) is handled.
class ClearAutoUsePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(ClearAutoUsePayload)
    ClearAutoUsePayload() = default;
    explicit ClearAutoUsePayload(const wxString& sel) : selector(sel) {}
    wxString selector;
};

// EVT_RENAME_SERVER_BY_HOST_PORT.
class RenameServerByHostnamePortEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(RenameServerByHostnamePortEvent)
    wxString host;
    int32_t port = 0;
    wxString newName;
};

// EVT_LIST_REVERSE_CLIENTS_ACK.
class ListReverseClientsAckPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(ListReverseClientsAckPayload)
    wxString serverSerial;
    wxString list;
};

// EVT_SERVER_CONFIG_CHANGED: decoded from a server's configuration message.
class ServerConfigChangedEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(ServerConfigChangedEvent)
    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    uint8_t skyloomAvailable = 0;
    uint8_t skyloomEnabled = 0;
    Id16 skyloomId {};
    uint32_t skyloomPin = 0;
    uint8_t skyloomAuthorized = 0;
};

// EVT_SET_DRIVER_DEBUG_LEVEL, EVT_SET_SERVER_DEBUG_LEVEL.
class SetDebugLevelPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(SetDebugLevelPayload)
    uint8_t on = 0;
    wxString marker;
};

// EVT_LOOKUP_STATE_CONTROL: lookup service by name (empty: all); 0 start, 1 stop, 2 refresh.
class LookupStateControlEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(LookupStateControlEvent)
    enum : uint32_t { kStart = 0, kStop = 1, kRefresh = 2 };
    wxString lookupName;
    uint32_t state = 0;
};

// EVT_SERVER_FOUND: a found server with its connected transport. The transport is shared:
// the connection manager keeps it, and if the event is never handled the last copy frees it.
class LookupStateChangePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(LookupStateChangePayload)
    std::shared_ptr<Transport> transport;
    LookupService* lookupService = nullptr;  // not owned
    wxString name;
};

// A byte buffer owned by its payload; every copy holds its own bytes.
using OwnedBytes = std::vector<uint8_t>;

// EVT_START_SERVER_ADMIN: the server's encrypted administration dialog.
class StartServerAdminPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(StartServerAdminPayload)
    OwnedBytes data;
    int32_t size() const { return static_cast<int32_t>(data.size()); }
    int32_t connectionId = 0;
    wxString connectionName;
};

// EVT_ENCRYPTED_REQUEST, EVT_SET_ADMIN_PASSWORD.
class EncryptedRequest : public wxObject {
public:
    QX_PAYLOAD_CLASS(EncryptedRequest)
    OwnedBytes data;
    int32_t size() const { return static_cast<int32_t>(data.size()); }
    uint32_t connectionId = 0;
};

// EVT_REMOTE_EXEC_RESPONSE.
class RemoteExecResponse : public wxObject {
public:
    QX_PAYLOAD_CLASS(RemoteExecResponse)
    OwnedBytes data;
    int32_t size() const { return static_cast<int32_t>(data.size()); }
};

// EVT_GET_GADGETS_ACK: count entries of 130 bytes each, as the server sends them.
class AvailableGadgetsPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(AvailableGadgetsPayload)
    static constexpr std::size_t kEntrySize = 130;
    uint16_t connectionId = 0;
    int32_t address = 0;
    int32_t count = 0;
    OwnedBytes entries;
};

// EVT_OS_*_DEVICE_ADDED: a kernel device node that appeared below vhci_hcd.
// osDevice: "/dev/ttyACMn"; for video "path card bus_info"; for sound capture the whole
// kernel event header. vhciPort: the vhci_hcd port plus one, 0 when unknown.
class OSDeviceAddedPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(OSDeviceAddedPayload)
    OSDeviceAddedPayload() = default;
    OSDeviceAddedPayload(const wxString& dev, uint16_t port) : osDevice(dev), vhciPort(port) {}
    wxString osDevice;
    uint16_t vhciPort = 0;
};

// EVT_OS_*_DEVICE_BOUND: an OS device node tied to a used remote device.
class OsDeviceBoundEventPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(OsDeviceBoundEventPayload)
    OsDeviceBoundEventPayload() = default;
    // Note the prefix before the port here, while the fields keep the port first.
    OsDeviceBoundEventPayload(uint16_t connId, uint32_t addr, uint16_t vendor, uint16_t product,
                              const wxString& serial, const wxString& osDev, const wxString& connName,
                              int32_t hubAddress, const Id16& hubContainerID, uint8_t hubContainerIDPrefix,
                              uint8_t hubPort)
        : connectionId(connId), address(addr), idVendor(vendor), idProduct(product), deviceSerial(serial),
          osDevice(osDev), connectionName(connName), parentHubAddress(hubAddress),
          parentHubContainerID(hubContainerID), parentHubPort(hubPort),
          parentHubContainerIDPrefix(hubContainerIDPrefix) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString osDevice;
    wxString connectionName;
    int32_t parentHubAddress = 0;
    Id16 parentHubContainerID {};
    uint8_t parentHubPort = 0;
    uint8_t parentHubContainerIDPrefix = 0;
};

// EVT_DISPLAY_NICKNAME_CHANGE_DIALOG.
class DisplayNicknameChangeDialogPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(DisplayNicknameChangeDialogPayload)
    wxString initialText;
    wxString prompt;
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    uint8_t byAddressOnly = 0;
    wxWindow* parent = nullptr;  // not owned
};

// EVT_SET_BACKGROUND_COLOUR_BY_VENDOR_CONTAINER: colour 0x00BBGGRR added to matching items.
class SetTreeItemAddBackgroundColourByVendorContainerPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(SetTreeItemAddBackgroundColourByVendorContainerPayload)
    uint16_t idVendor = 0;
    Id16 containerID {};
    uint8_t containerIDPrefix = 0;
    int32_t colour = 0;
};

// EVT_EMULATE_DEVICE_DISCONNECT: the device on that hub port is re-posted as not in use.
class EmulateDeviceDisconnectPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(EmulateDeviceDisconnectPayload)
    uint16_t connectionId = 0;
    uint32_t hubAddress = 0;
    uint16_t port = 0;
};

// EVT_SKYLOOM_RENDEZVOUS_CONNECTION_AVAILABLE: a punched relay path ready for a transport.
// The socket is shared: the taker releases it; an undelivered event closes it.
class SkyloomRendezvousConnectionAvailablePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(SkyloomRendezvousConnectionAvailablePayload)
    SharedFd socket;
    std::array<uint8_t, 128> peerAddress {};
    std::array<uint8_t, 128> localAddress {};
    Id16 peerId {};
    std::array<uint8_t, 32> ownKey {};
    std::array<uint8_t, 32> peerKey {};
    wxString name;
    uint8_t waitForPeer = 0;
};
