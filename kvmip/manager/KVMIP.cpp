/*
 * Reacts to device, binding and connection events of the application and turns them into paired
 * adapters with viewers. A device report updates the known-device lists; a serial or video binding
 * goes to the end of boundDevices, and startViewing then tries to pair that last record. Pairing
 * either opens a viewer at once from two bound parts, or posts a request to use the missing part,
 * whose own binding later runs the matching again from the other side. Records are matched by
 * connection id plus address, and viewers are keyed by their capture card.
 */
#include "kvmip/manager/KVMIP.h"

#include <algorithm>

#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/link/KvmSettingsKeys.h"
#include "kvmip/manager/AdapterMatching.h"
#include "kvmip/manager/KvmEnvironment.h"
#include "kvmip/manager/KvmTexts.h"

namespace {
constexpr long kErrorBoxStyle = 516;  // OK button, error icon
const char* const kNotSureAtxText =
    "Not sure what ATX Dongle to use, please right click and select Use on the adapter";

// Both parts count: the same address on another connection is another device.
template <class T>
bool samePair(const T& item, uint16_t connectionId, uint32_t address)
{
    return item.connectionId == connectionId && item.address == address;
}

// Erases at most one entry, which is enough for the bound lists because recordBound keeps one
// record per device. A pair that is not in the list changes nothing.
template <class T>
void removeFirst(std::vector<T>& list, uint16_t connectionId, uint32_t address)
{
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const T& item) { return samePair(item, connectionId, address); });
    if (it != list.end())
        list.erase(it);
}

// A record made by the default constructor stands for "no device"; either field being 0 is enough
// to treat it so.
bool isEmptyPayload(const OsDeviceBoundEventPayload& p)
{
    return p.address == 0 || p.connectionId == 0;
}

struct Binding {
    int id;
    void (KVMIP::*handler)(wxThreadEvent&);
};
// Queues a registration with the window's registries; the registering object is its key.
template <class F>
void postRegistration(int id, F callable, wxObject* owner)
{
    if (!eventbus_detail::checkPost(id, PayloadKind::Callable, nullptr))
        return;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    // A wxThreadEvent payload must be read back as exactly the type that was stored. The callers
    // therefore wrap their lambdas in DeviceImageCallback or BoundDeviceFilter first; a bare
    // lambda would be stored under its own unnamed type.
    event->SetPayload(std::move(callable));
    event->SetEventObject(owner);
    eventbus_detail::queueToApp(event);
}

// All these events share the type wxEVT_THREAD and differ only in their id. One table serves both
// Bind and Unbind, so a row added here is also removed again. The two power LED events share a
// handler, which tells them apart by id.
constexpr Binding kBindings[] = {
    {EVT_OS_VIDEO_DEVICE_BOUND, &KVMIP::handleVideoBound},
    {EVT_OS_SOUND_DEVICE_BOUND, &KVMIP::handleSoundBound},
    {EVT_OS_SERIAL_DEVICE_BOUND, &KVMIP::createDongles},
    {EVT_CONNECTION_CHANGED, &KVMIP::handleConnectionEvent},
    {EVT_DEVICE_CHANGED, &KVMIP::handleDeviceEvent},
    {EVT_KVM_ATX_LED_HDD_CHANGED, &KVMIP::handleLEDHDDChanged},
    {EVT_KVM_ATX_LED_POWER_CHANGED, &KVMIP::handleATXPowerLED},
    {EVT_KVM_FIRMWARE_UPDATE_STATUS, &KVMIP::handleFirmwareStatus},
    {EVT_KVM_FIRMWARE_UPDATE_PROGRESS, &KVMIP::handleFirmwareProgress},
    {EVT_CUSTOM_EVENT, &KVMIP::handleCustomEvent},
    {EVT_KVM_ATX_LED_POWER_STATE, &KVMIP::handleATXPowerLED},
};
}  // namespace

KVMIP::KVMIP(KvmEnvironment& environment, KvmViewerFactory viewerFactory, KvmDongleFactory dongleFactory,
             std::chrono::milliseconds hubWaitLimit)
    : environment(environment), vendorId(kvmVendorId(environment.settings())),
      viewerFactory(std::move(viewerFactory)), dongleFactory(std::move(dongleFactory))
{
    hubManager = std::make_unique<HubManager>(environment, hubWaitLimit);
    bindHandlers(true);
    // The window's device tree: images of the maker's devices, and no local serial-port
    // name on its dongles. The callables hold the vendor id, not this object.
    const uint16_t vendor = vendorId;
    postRegistration(EVT_REGISTER_DEVICE_EVENT_HANDLER, DeviceImageCallback([vendor](DeviceEvent device, int* image) {
                         if (image)
                             *image = kvmDeviceImage(vendor, device, *image);
                     }),
                     this);
    postRegistration(EVT_REGISTER_DEVICE_BOUND_FILTER,
                     BoundDeviceFilter([vendor](OsDeviceBoundEventPayload bound) { return bound.idVendor == vendor; }),
                     this);
}

KVMIP::~KVMIP()
{
    // The same object pointer that was set as the key at registration takes the two callables out
    // again.
    postObjectEvent(EVT_UNREGISTER_DEVICE_EVENT_HANDLER, this);
    postObjectEvent(EVT_UNREGISTER_DEVICE_BOUND_FILTER, this);
    bindHandlers(false);
    // The viewers still open end with the program; their devices are released by the
    // shutdown itself.
    auto open = std::move(viewers);
    // The map is emptied before any viewer is destroyed. If destroy() leads to onViewerClosed,
    // that finds no entry and returns, so no release is posted and the loop below runs over a map
    // nobody else changes. The explicit clear is needed because a moved-from map has no guaranteed
    // content.
    viewers.clear();
    for (auto& [key, viewer] : open)
        viewer->destroy();
    keyboardPassthrough.reset();
    dongles.clear();
    hubManager.reset();
}

void KVMIP::bindHandlers(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    // The application object may be gone already when this runs from the destructor.
    if (!app)
        return;
    for (const Binding& b : kBindings) {
        if (bind)
            app->Bind(wxEVT_THREAD, b.handler, this, b.id);
        else
            app->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    }
}

wxString KVMIP::getText(const wxString& key)
{
    return kvmText(key);
}

wxString KVMIP::groupName(uint16_t connectionId, uint32_t address) const
{
    return environment.deviceNickname(connectionId, address);
}

// A dongle qualifies when it is an ATX dongle on the card's connection, has no nickname and sits
// behind the same parent hub. A nickname means it was assigned to a group, so it is no longer up
// for guessing.
bool KVMIP::isMatchingATXDongle(const OsDeviceBoundEventPayload& card, const OsDeviceBoundEventPayload& dongle) const
{
    if (kvmDeviceKind(vendorId, dongle.idVendor, dongle.idProduct) != KvmDeviceKind::AtxDongle ||
        dongle.connectionId != card.connectionId || !environment.deviceNickname(dongle.connectionId, dongle.address).empty())
        return false;
    // kvmSameParentHub compares a device report with a bound record, so the dongle's record is
    // turned into a report holding just the parent hub fields.
    DeviceEvent candidate;
    candidate.parentHubAddress = uint32_t(dongle.parentHubAddress);
    candidate.parentHubContainerID = dongle.parentHubContainerID;
    candidate.parentHubContainerIDPrefix = dongle.parentHubContainerIDPrefix;
    return kvmSameParentHub(candidate, card);
}

int KVMIP::countMatchingATXDongles(const OsDeviceBoundEventPayload& card) const
{
    // Counts only dongles that have a dongle object here; one that is merely known from reports
    // does not count.
    return int(std::count_if(dongles.begin(), dongles.end(),
                             [&](const DongleEntry& d) { return isMatchingATXDongle(card, d.bound); }));
}

int KVMIP::deviceImage(const DeviceEvent& device, int current) const
{
    return kvmDeviceImage(vendorId, device, current);
}

bool KVMIP::hasDongle(uint16_t connectionId, uint32_t address) const
{
    return std::any_of(dongles.begin(), dongles.end(),
                       [&](const DongleEntry& d) { return samePair(d, connectionId, address); });
}

// The address is that of the capture card, since the map is keyed by card; null when the card has
// no viewer.
KvmViewer* KVMIP::findViewer(uint16_t connectionId, uint32_t address) const
{
    auto it = viewers.find(kvmDeviceKey(connectionId, address));
    return it == viewers.end() ? nullptr : it->second;
}

OsDeviceBoundEventPayload KVMIP::findSoundDevice(const OsDeviceBoundEventPayload& card) const
{
    // The sound function belongs to the same USB device as the video function, so its record
    // carries the card's own connection id and address.
    for (const auto& s : boundSoundDevices) {
        if (samePair(s, card.connectionId, card.address))
            return s;
    }
    return OsDeviceBoundEventPayload();
}

// ---- lists ------------------------------------------------------------------------------

void KVMIP::recordBound(std::vector<OsDeviceBoundEventPayload>& list, const OsDeviceBoundEventPayload& bound)
{
    // One entry per device: a binding seen again replaces the old record at the end.
    removeFirst(list, bound.connectionId, bound.address);
    // The old record went first, so binding a known device again in a full list of 256 goes to 255
    // and back to 256 and pushes nobody out. Only a new device drops the oldest record.
    if (list.size() >= kMaxBoundDevices)
        list.erase(list.begin());
    list.push_back(bound);
}

// Removes every trace of the device from the lists, destroys its dongle object and ends a keyboard
// passthrough that uses it. Open viewers are left alone, so they can get their emulator back
// later.
void KVMIP::forgetDevice(uint16_t connectionId, uint32_t address)
{
    removeFirst(boundDevices, connectionId, address);
    knownEmulators.forget(connectionId, address);
    knownAtxDongles.forget(connectionId, address);
    knownVideoAdapters.forget(connectionId, address);
    removeFirst(boundSoundDevices, connectionId, address);
    auto it = std::find_if(dongles.begin(), dongles.end(),
                           [&](const DongleEntry& d) { return samePair(d, connectionId, address); });
    if (it != dongles.end())
        dongles.erase(it);
    if (keyboardPassthrough && samePair(keyboardPassthrough->emulator(), connectionId, address))
        keyboardPassthrough.reset();
}

// ---- handlers ---------------------------------------------------------------------------

void KVMIP::handleDeviceEvent(wxThreadEvent& event)
{
    // Skip lets the other handlers of the same event run; without it processing would stop here.
    // The other handlers do the same.
    event.Skip();
    auto device = payloadOf<DeviceEvent>(event);
    if (!device)
        return;
    const DeviceEvent& e = *device;
    // Only the two lowest bits decide: states 1 and 5 count as free, 2 and 3 do not.
    const bool freeAgain = (e.state & 0x03) == 0x01;
    // Must come before the remember calls below, because forgetDevice also drops the known report.
    // A free device loses its binding records here and is then listed afresh; a device with state
    // 0 stays forgotten.
    if (e.state == 0 || freeAgain)
        forgetDevice(e.connectionId, e.address);
    if (e.state == 0)
        return;
    switch (kvmDeviceKind(vendorId, e.idVendor, e.idProduct)) {
    case KvmDeviceKind::Emulator:
        knownEmulators.remember(e);
        // A viewer that lost this emulator (a reconnection, say) takes it back. Only a real
        // serial identifies it: an empty one would match every emulator without one.
        if (freeAgain && !e.deviceSerial.empty()) {
            for (const auto& [key, viewer] : viewers) {
                if (viewer->emulatorSerial() == e.deviceSerial) {
                    // This only posts the request. The emulator's binding arrives as a later
                    // event, and matchEmulator then hands it to the viewer with that serial.
                    useDevice(e);
                    break;
                }
            }
        }
        break;
    case KvmDeviceKind::CaptureCard:
        knownVideoAdapters.remember(e);
        break;
    case KvmDeviceKind::AtxDongle:
        knownAtxDongles.remember(e);
        if (freeAgain) {
            // The icon number travels as text in the string field. A free dongle goes back to the
            // plain ATX image, replacing a power LED image from its last use.
            postEvent(EVT_SET_DEVICE_ICON,
                      AddressConnIdStringPayload(e.address, e.connectionId, wxString::Format("%i", kKvmImageAtx)));
        }
        break;
    default:
        break;
    }
}

// When a connection closes, its bindings, dongle objects and keyboard passthrough go at once,
// without waiting for a report per device. Viewers stay in the map, so an emulator that returns
// can be matched to them by serial.
void KVMIP::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    auto connection = payloadOf<ConnectionEvent>(event);
    if (!connection || connection->state != kConnectionClosed)
        return;
    const uint16_t id = connection->connectionId;
    auto onConnection = [id](const OsDeviceBoundEventPayload& p) { return p.connectionId == id; };
    boundDevices.erase(std::remove_if(boundDevices.begin(), boundDevices.end(), onConnection), boundDevices.end());
    boundSoundDevices.erase(std::remove_if(boundSoundDevices.begin(), boundSoundDevices.end(), onConnection),
                            boundSoundDevices.end());
    dongles.erase(std::remove_if(dongles.begin(), dongles.end(),
                                 [id](const DongleEntry& d) { return d.connectionId == id; }),
                  dongles.end());
    if (keyboardPassthrough && keyboardPassthrough->emulator().connectionId == id)
        keyboardPassthrough.reset();
}

// Handles every serial binding, not just the dongles. Generic serial devices are recorded but get
// no dongle object, and other kinds are ignored.
void KVMIP::createDongles(wxThreadEvent& event)
{
    event.Skip();
    auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound)
        return;
    const KvmDeviceKind kind = kvmDeviceKind(vendorId, bound->idVendor, bound->idProduct);
    if (kind != KvmDeviceKind::Emulator && kind != KvmDeviceKind::AtxDongle && kind != KvmDeviceKind::GenericSerial)
        return;
    // A device bound again gets a fresh dongle object; two would fight over one port.
    auto old = std::find_if(dongles.begin(), dongles.end(),
                            [&](const DongleEntry& d) { return samePair(d, bound->connectionId, bound->address); });
    if (old != dongles.end())
        dongles.erase(old);
    recordBound(boundDevices, *bound);
    if (kind != KvmDeviceKind::GenericSerial && dongleFactory) {
        // The factory may return null; the device then has no entry in dongles but stays in
        // boundDevices and still takes part in the matching.
        if (auto dongle = dongleFactory(environment.settings(), *bound, kind))
            dongles.push_back(DongleEntry {bound->connectionId, bound->address, std::move(dongle), *bound});
    }
    // Relies on recordBound having just put this device at the end of boundDevices.
    startViewing();
}

void KVMIP::handleVideoBound(wxThreadEvent& event)
{
    event.Skip();
    auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound || kvmDeviceKind(vendorId, bound->idVendor, bound->idProduct) != KvmDeviceKind::CaptureCard)
        return;
    recordBound(boundDevices, *bound);
    startViewing();
}

void KVMIP::handleSoundBound(wxThreadEvent& event)
{
    event.Skip();
    auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound || kvmDeviceKind(vendorId, bound->idVendor, bound->idProduct) != KvmDeviceKind::CaptureCard)
        return;
    // Recorded only, since sound alone starts no matching. findSoundDevice looks the record up
    // when a viewer is opened for the card.
    recordBound(boundSoundDevices, *bound);
}

void KVMIP::handleCustomEvent(wxThreadEvent& event)
{
    // The hub manager reads the custom words; nothing here.
    event.Skip();
}

void KVMIP::handleFirmwareStatus(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<AddressConnIdStringPayload>(event))
        postEvent(EVT_SET_DEVICE_STATUS_TEXT, AddressConnIdStringPayload(p->address, p->connectionId, p->string));
}

void KVMIP::handleFirmwareProgress(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<AddressConnIdStringPayload>(event)) {
        // "42" is shown as "42%", while "100" gives an empty text, which clears the status once
        // the update is complete.
        const wxString text = p->string == "100" ? wxString() : p->string + "%";
        postEvent(EVT_SET_DEVICE_STATUS_TEXT, AddressConnIdStringPayload(p->address, p->connectionId, text));
    }
}

void KVMIP::handleATXPowerLED(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPATXGPIOResponsePayload>(event);
    if (!p)
        return;
    // The level report says 1 for a lit LED; the change report gives the two-bit state of
    // its last entry, 3 for lit.
    const uint32_t lit = event.GetId() == EVT_KVM_ATX_LED_POWER_STATE ? 1 : 3;
    // Any value other than the lit one shows the off image: a change report of 1 means off,
    // although 1 means lit in the level report.
    const int image = p->value == lit ? kKvmImageAtxPowerOn : kKvmImageAtxPowerOff;
    postEvent(EVT_SET_DEVICE_ICON, AddressConnIdStringPayload(p->address, p->connectionId, wxString::Format("%i", image)));
}

void KVMIP::handleLEDHDDChanged(wxThreadEvent& event)
{
    event.Skip();
    if (auto p = payloadOf<KVMIPATXGPIOResponsePayload>(event))
        wxLogMessage("HDD_LED(%d/%d) CHANGED %u times", int(p->connectionId), int(p->address), unsigned(p->value));
}

// ---- matching ---------------------------------------------------------------------------

void KVMIP::useDevice(const DeviceEvent& device)
{
    postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(device.address, device.connectionId));
}

void KVMIP::showNotSure(const wxString& text)
{
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kErrorBoxStyle));
}

// With no candidate nothing happens, with one it is used at once, and with two or more the user is
// asked to choose, because a guess could join parts of different adapters.
void KVMIP::useUniqueCandidate(const KnownDeviceReports& list, const OsDeviceBoundEventPayload& bound,
                               const wxString& notSureText)
{
    const auto candidates = kvmUniqueCandidates(
        list, bound, [this](uint16_t c, uint32_t a) { return environment.deviceNickname(c, a); });
    if (candidates.size() == 1)
        useDevice(*candidates.front());
    else if (candidates.size() > 1)
        showNotSure(notSureText);
}

bool KVMIP::viewerHasEmulator(uint16_t connectionId, uint32_t address) const
{
    // Needs a scan, because the map is keyed by the capture card and not by the emulator.
    return std::any_of(viewers.begin(), viewers.end(), [&](const auto& v) {
        return samePair(v.second->emulatorDevice(), connectionId, address);
    });
}

bool KVMIP::viewerHasCard(uint16_t connectionId, uint32_t address) const
{
    return std::any_of(viewers.begin(), viewers.end(),
                       [&](const auto& v) { return samePair(v.second->videoDevice(), connectionId, address); });
}

// Looks only at the latest record, so it has to run right after recordBound. Bound ATX dongles and
// generic serial devices end in the default branch and start no pairing.
void KVMIP::startViewing()
{
    if (boundDevices.empty())
        return;
    const OsDeviceBoundEventPayload b = boundDevices.back();
    switch (kvmDeviceKind(vendorId, b.idVendor, b.idProduct)) {
    case KvmDeviceKind::CaptureCard:
        matchCaptureCard(b);
        break;
    case KvmDeviceKind::Emulator:
        matchEmulator(b);
        break;
    default:
        break;
    }
}

// Tries the choices from surest to weakest: an emulator already bound on the same connection, then
// a known one from the card's group, then the only candidate left. Only the first can open a
// complete viewer now; the others wait for the emulator's binding.
void KVMIP::matchCaptureCard(const OsDeviceBoundEventPayload& card)
{
    auto nicknameOf = [this](uint16_t c, uint32_t a) { return environment.deviceNickname(c, a); };
    // An emulator already bound here and not yet in a viewer goes with this card.
    for (const auto& e : boundDevices) {
        if (e.connectionId != card.connectionId ||
            kvmDeviceKind(vendorId, e.idVendor, e.idProduct) != KvmDeviceKind::Emulator)
            continue;
        if (!viewerHasEmulator(e.connectionId, e.address)) {
            // Copied, so that the record stays valid even if boundDevices changes while the viewer
            // is being opened.
            const OsDeviceBoundEventPayload emulator = e;
            openViewer(card, findSoundDevice(card), emulator);
            return;
        }
    }
    const wxString group = groupName(card.connectionId, card.address);
    if (const DeviceEvent* member = kvmFirstInGroup(knownEmulators, card.connectionId, group, nicknameOf, false)) {
        // The card stays in boundDevices without a viewer. When the emulator's binding arrives,
        // matchEmulator finds the card there and opens the viewer.
        useDevice(*member);
        return;
    }
    if (knownEmulators.empty()) {
        // No emulator anywhere: a viewer without keyboard and mouse.
        openViewer(card, findSoundDevice(card), OsDeviceBoundEventPayload());
        return;
    }
    useUniqueCandidate(knownEmulators, card, getText("NOT_SURE_ADAPTER_STR"));
}

// Mirrors matchCaptureCard with two additions: an open viewer with the same serial comes first,
// and keyboard passthrough can take an emulator for which no bound card is waiting.
void KVMIP::matchEmulator(const OsDeviceBoundEventPayload& emulator)
{
    auto nicknameOf = [this](uint16_t c, uint32_t a) { return environment.deviceNickname(c, a); };
    // An open viewer that had this emulator before takes it back.
    if (!emulator.deviceSerial.empty()) {
        for (const auto& [key, viewer] : viewers) {
            if (viewer->emulatorSerial() == emulator.deviceSerial) {
                viewer->adoptEmulator(emulator);
                return;
            }
        }
    }
    // Checked before the passthrough setting, so a bound card without a viewer gets the emulator
    // even when passthrough is switched on.
    for (const auto& e : boundDevices) {
        if (e.connectionId != emulator.connectionId ||
            kvmDeviceKind(vendorId, e.idVendor, e.idProduct) != KvmDeviceKind::CaptureCard)
            continue;
        if (!viewerHasCard(e.connectionId, e.address)) {
            const OsDeviceBoundEventPayload card = e;
            openViewer(card, findSoundDevice(card), emulator);
            return;
        }
    }
    if (environment.settings().configReadBool(kKvmKeyboardPassthroughKey, false)) {
        // The old passthrough is destroyed first, so its handlers are unbound before the new one
        // binds its own. Assigning directly would build the new object while the old one still
        // listens.
        keyboardPassthrough.reset();
        keyboardPassthrough = std::make_unique<KeyboardPassthrough>(emulator);
        return;
    }
    const wxString group = groupName(emulator.connectionId, emulator.address);
    if (const DeviceEvent* member =
            kvmFirstInGroup(knownVideoAdapters, emulator.connectionId, group, nicknameOf, false)) {
        useDevice(*member);
        return;
    }
    // Unlike a card, an emulator alone opens no viewer, as there would be no picture to show.
    if (knownVideoAdapters.empty())
        return;
    useUniqueCandidate(knownVideoAdapters, emulator, getText("NOT_SURE_VIDEO_STR"));
}

void KVMIP::openViewer(const OsDeviceBoundEventPayload& card, const OsDeviceBoundEventPayload& sound,
                       const OsDeviceBoundEventPayload& emulator)
{
    const uint16_t port = environment.attachedPort(card.connectionId, card.address);
    if (port == 0)
        return;  // not attached here (yet); a later binding of its emulator matches again
    const uint64_t key = kvmDeviceKey(card.connectionId, card.address);
    auto it = viewers.find(key);
    // One viewer per card: if the card already has one, that viewer gets the emulator and no
    // second window is made.
    if (it != viewers.end()) {
        it->second->adoptEmulator(emulator);
        return;
    }
    if (!viewerFactory)
        return;
    KvmViewerStart start;
    start.port = port;
    start.card = card;
    start.sound = sound;
    start.emulator = emulator;
    // A null from the factory is not stored, so the viewers in the map can be used without a null
    // check.
    if (KvmViewer* viewer = viewerFactory(*this, start))
        viewers[key] = viewer;
}

// Posts the release of the emulator and ATX dongle, where present, and then of the card. A viewer
// that is not in the map, or was closed before, is ignored, so nothing is released twice.
void KVMIP::onViewerClosed(KvmViewer* viewer)
{
    auto it = std::find_if(viewers.begin(), viewers.end(), [viewer](const auto& v) { return v.second == viewer; });
    if (it == viewers.end() || !viewer)
        return;
    for (const OsDeviceBoundEventPayload* companion : {&viewer->emulatorDevice(), &viewer->atxDevice()}) {
        if (!isEmptyPayload(*companion))
            postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(companion->address, companion->connectionId));
    }
    // These references point into the viewer, so it must be destroyed last. Its entry goes first,
    // so that no lookup can return a viewer that is being destroyed.
    const OsDeviceBoundEventPayload& card = viewer->videoDevice();
    postEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(card.address, card.connectionId));
    viewers.erase(it);
    viewer->destroy();
}

void KVMIP::useAtxForVideo(const OsDeviceBoundEventPayload& card)
{
    auto nicknameOf = [this](uint16_t c, uint32_t a) { return environment.deviceNickname(c, a); };
    const wxString group = groupName(card.connectionId, card.address);
    // The last argument asks for a free dongle. The second lookup below passes false and so also
    // finds one in use.
    if (const DeviceEvent* member = kvmFirstInGroup(knownAtxDongles, card.connectionId, group, nicknameOf, true)) {
        useDevice(*member);
        return;
    }
    // The group's own dongle, busy: no stranger from the hub instead.
    if (kvmFirstInGroup(knownAtxDongles, card.connectionId, group, nicknameOf, false))
        return;
    // Reached only when the card's group has no known dongle on this connection.
    useUniqueCandidate(knownAtxDongles, card, kNotSureAtxText);
}
