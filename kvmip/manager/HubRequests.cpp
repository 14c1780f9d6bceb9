/*
 * Maps each hub request to a fixed USB setup packet and writes it, with up to two data bytes, into
 * the payload of a new message. The answer's result is read back from the start of its payload.
 */
#include "kvmip/manager/HubRequests.h"

#include "serverlink/MessageCatalogue.h"

namespace {
struct Setup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint8_t dataLength;
    uint8_t data[2];
};

constexpr uint8_t kClassToPort = 0x23;
constexpr uint8_t kVendorToDevice = 0x40;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kClearFeature = 1;
constexpr uint16_t kPortPower = 8;
constexpr uint8_t kVendorCommand = 2;

Setup setupOf(HubRequest request, uint8_t port)
{
    switch (request) {
    case HubRequest::PortPowerOn:
        // The two port requests carry the port in wIndex and have no data; the vendor requests
        // ignore the port and send two bytes.
        return {kClassToPort, kSetFeature, kPortPower, port, 0, {0, 0}};
    case HubRequest::PortPowerOff:
        return {kClassToPort, kClearFeature, kPortPower, port, 0, {0, 0}};
    case HubRequest::FlexConnect:
        return {kVendorToDevice, kVendorCommand, 0x8562, 0, 2, {0x01, 0x04}};
    case HubRequest::FlexDisconnect:
        return {kVendorToDevice, kVendorCommand, 0x8520, 0, 2, {0x02, 0x04}};
    case HubRequest::Reboot:
        return {kVendorToDevice, kVendorCommand, 0, 0, 2, {0x01, 0x02}};
    case HubRequest::HfcOn:
        return {kVendorToDevice, kVendorCommand, 0, 0, 2, {0x01, 0x00}};
    case HubRequest::HfcOff:
        return {kVendorToDevice, kVendorCommand, 0, 0, 2, {0x02, 0x00}};
    case HubRequest::BootRom:
        return {kVendorToDevice, kVendorCommand, 0, 0, 2, {0x01, 0x03}};
    }
    // A value outside the enum gives an all-zero setup without data.
    return {};
}
}  // namespace

Message buildHubRequest(HubRequest request, uint32_t hubAddress, uint8_t port)
{
    const Setup s = setupOf(request, port);
    // Eight setup bytes plus the data: 8 for a port power request, 10 for FlexConnect. If creation
    // fails, the message goes back unfilled, so callers must test it.
    Message msg = Message::create(MSG_HUB_REQUEST, 8u + s.dataLength);
    if (!msg)
        return msg;
    msg.header().address = hubAddress;
    uint8_t* p = msg.payload();
    p[0] = s.bmRequestType;
    p[1] = s.bRequest;
    // writeField counts from the start of the message, p from the payload, hence kHeaderSize here.
    writeField<uint16_t>(msg, kHeaderSize + 2, s.wValue);
    writeField<uint16_t>(msg, kHeaderSize + 4, s.wIndex);
    writeField<uint16_t>(msg, kHeaderSize + 6, s.dataLength);
    for (uint8_t i = 0; i < s.dataLength; ++i)
        p[8 + i] = s.data[i];
    return msg;
}

int32_t hubAckResult(const Message& answer)
{
    if (!hasPayload(answer, 4))
        return 0;
    return readField<int32_t>(answer, kHeaderSize);
}
