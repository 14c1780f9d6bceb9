// The connection table: its upkeep from connection and device events, the requests that
// need it, and the finders other threads use.
#include <algorithm>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"

// Keeps a record for each open connection and answers questions about it. Connection events add,
// refresh and remove records; device and driver events change only a record that already exists
// and are dropped otherwise. Only the main thread writes, yet its handlers lock
// connectionTableMutex because finders run on other threads. Pointers from find and findDevice
// lead into the table, so they are used only under the lock, and finders hand out copies. The
// mutex is not recursive: code that holds it must not call a finder.
void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    auto connection = payloadOf<ConnectionEvent>(event);
    if (!connection)
        return;
    const uint16_t id = connection->connectionId;
    const bool open = isOpenConnectionState(connection->state);

    std::lock_guard<std::mutex> lock(connectionTableMutex);
    // Known and open refreshes, known and closed removes, unknown and open adds; unknown and
    // closed does nothing, so a second close changes nothing.
    if (ConnectionState* state = connectionTable.find(id)) {
        if (open) {
            // Devices and node names stay: only the connection's own facts changed.
            state->connectionEvent = *connection;
            return;
        }
        connectionTable.remove(id);
    } else if (open) {
        connectionTable.add(id).connectionEvent = *connection;
    }
    // The device-use module forgets a closed connection's pending uses on its own.
}

void LocalApplication::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    auto device = payloadOf<DeviceEvent>(event);
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    // The payload is moved into the record, so device must not be read after this call.
    if (ConnectionState* state = connectionTable.find(device->connectionId))
        state->applyDeviceEvent(std::move(*device));
}

void LocalApplication::handleOsDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound)
        return;
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    if (ConnectionState* state = connectionTable.find(bound->connectionId))
        state->addOsDeviceName(bound->address, bound->osDevice);
}

// Turns a rename of an address into a nickname request with the qualifiers the settings ask for:
// the address alone, vendor and product with serial (the default), or vendor and product without
// it. A device missing from the table gets no request, even when only the address would be used.
void LocalApplication::handleNicknameQualification(wxThreadEvent& event)
{
    auto rename = payloadOf<AddressConnIdStringPayload>(event);
    if (!rename)
        return;
    // Held to the end because device points into the table. The order is table lock, then
    // configuration lock; taking them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(rename->connectionId);
    const DeviceEvent* device = state ? state->findDevice(rename->address) : nullptr;
    if (!device)
        return;
    // The configuration lock is a different one; taking it here is in the allowed order.
    if (configReadBool("/General/QualifyNicknameByAddress", false)) {
        // The nickname belongs to the port address, whatever device sits there.
        postEvent(EVT_SET_DEVICE_NICKNAME,
                  SetDeviceNicknamePayload(rename->address, rename->connectionId, 0xFFFF, 0xFFFF, wxString(),
                                           rename->string));
        return;
    }
    const bool bySerial = configReadBool("/General/QualifyNicknameBySerial", true);
    postEvent(EVT_SET_DEVICE_NICKNAME,
              SetDeviceNicknamePayload(rename->address, rename->connectionId, device->idVendor, device->idProduct,
                                       bySerial ? device->deviceSerial : wxString(), rename->string));
}

void LocalApplication::handleIgnoreDeviceRequest(wxThreadEvent& event)
{
    if (auto request = payloadOf<IgnoreDevicePayload>(event))
        postEvent(EVT_IGNORE_DEVICE, *request);
}

// The output values are written only when found ends up true; otherwise the caller's own values
// stay.
void LocalApplication::findDeviceInfo(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress,
                                      Id16& parentHubContainerID, uint8_t& parentHubContainerIDPrefix,
                                      uint8_t& parentHubPort, bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(connectionId);
    const DeviceEvent* device = state ? state->findDevice(address) : nullptr;
    if (!device)
        return;
    parentHubAddress = device->parentHubAddress;
    parentHubContainerID = device->parentHubContainerID;
    parentHubContainerIDPrefix = device->parentHubContainerIDPrefix;
    parentHubPort = device->parentHubPort;
    found = true;
}

// The result is empty for an unknown device and also for one without a serial; found tells them
// apart.
wxString LocalApplication::findDeviceSerial(uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                            uint16_t& idProduct, bool& found)
{
    found = false;
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(connectionId);
    const DeviceEvent* device = state ? state->findDevice(address) : nullptr;
    if (!device)
        return wxString();
    idVendor = device->idVendor;
    idProduct = device->idProduct;
    found = true;
    return device->deviceSerial;
}

bool LocalApplication::findDeviceIdentity(uint16_t connectionId, uint32_t address, wxString& deviceSerial,
                                          uint16_t& idVendor, uint16_t& idProduct)
{
    // No lock here: findDeviceSerial takes it, and locking twice on one thread would deadlock.
    // When nothing is found, deviceSerial becomes empty but the two ids keep the caller's values.
    bool found = false;
    deviceSerial = findDeviceSerial(connectionId, address, idVendor, idProduct, found);
    return found;
}

wxString LocalApplication::findDeviceName(uint16_t connectionId, uint32_t address)
{
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(connectionId);
    const DeviceEvent* device = state ? state->findDevice(address) : nullptr;
    return device ? device->nickname : wxString();
}

bool LocalApplication::findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out)
{
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(connectionId);
    const DeviceEvent* device = state ? state->findDevice(address) : nullptr;
    if (!device)
        return false;
    out = *device;
    return true;
}

bool LocalApplication::findConnection(uint16_t connectionId, ConnectionEvent& out)
{
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    const ConnectionState* state = connectionTable.find(connectionId);
    if (!state)
        return false;
    out = state->connectionEvent;
    return true;
}

uint16_t LocalApplication::findConnectionIdByHostname(const wxString& hostname)
{
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    for (const auto& state : connectionTable) {
        const wxString& name = state->connectionEvent.hostname;
        // The length test rejects a name before the slower case-blind comparison. An empty text
        // matches a connection whose hostname is empty.
        if (name.length() == hostname.length() && name.IsSameAs(hostname, false))
            return state->connectionEvent.connectionId;
    }
    return 0;
}

std::vector<ConnectionState> LocalApplication::snapshotConnectionTable()
{
    // One lock over the whole copy makes the records belong to the same moment; the caller then
    // works on them without blocking the handlers.
    std::lock_guard<std::mutex> lock(connectionTableMutex);
    std::vector<ConnectionState> copy;
    copy.reserve(connectionTable.size());
    for (const auto& state : connectionTable)
        copy.push_back(*state);
    return copy;
}

wxString LocalApplication::getConnectionIPAsString(uint16_t connectionId)
{
    // Uses the owning pointer, which belongs to the main thread, rather than the published view;
    // without a manager the text is empty.
    return connectionManager ? connectionManager->connectionPeerAddress(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return connectionManager ? connectionManager->connectionPeerCertificateInfo(connectionId) : wxString();
}
