/*
 * Stands in for a viewer window by reacting to application-wide events. The constructor copies the
 * card and its companions and subscribes; from then on a change of the card's state can lead to
 * closing, and a dongle announcement can fill in the ATX device. Closing goes through the manager,
 * which looks the viewer up again by the card's connection and address.
 */
#include "kvmip/manager/HeadlessKvmViewer.h"

#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "kvmip/manager/AdapterMatching.h"
#include "kvmip/manager/KVMIP.h"

HeadlessKvmViewer::HeadlessKvmViewer(KVMIP& manager, const KvmViewerStart& start)
    : manager(manager), card(start.card), sound(start.sound), emulator(start.emulator),
      serial(start.emulator.deviceSerial)
{
    // Both handlers are bound before the query goes out, so an answering dongle finds them
    // listening.
    wxAppConsole* app = wxAppConsole::GetInstance();
    app->Bind(wxEVT_THREAD, &HeadlessKvmViewer::handleDeviceChanged, this, EVT_DEVICE_CHANGED);
    app->Bind(wxEVT_THREAD, &HeadlessKvmViewer::handleAtxDongleBound, this, EVT_KVM_ATX_DONGLE_BOUND);
    // Every ATX dongle announces itself again; then the card's own one is used.
    postEvent(EVT_KVM_ATX_QUERY);
    manager.useAtxForVideo(card);
}

HeadlessKvmViewer::~HeadlessKvmViewer()
{
    // The application object can already be gone at shutdown; then there is nothing to unbind
    // from.
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->Unbind(wxEVT_THREAD, &HeadlessKvmViewer::handleDeviceChanged, this, EVT_DEVICE_CHANGED);
        app->Unbind(wxEVT_THREAD, &HeadlessKvmViewer::handleAtxDongleBound, this, EVT_KVM_ATX_DONGLE_BOUND);
    }
}

KvmViewer* HeadlessKvmViewer::create(KVMIP& manager, const KvmViewerStart& start)
{
    return new HeadlessKvmViewer(manager, start);
}

void HeadlessKvmViewer::adoptEmulator(const OsDeviceBoundEventPayload& newEmulator)
{
    emulator = newEmulator;
    // An emulator without a serial leaves the previous one in place, so emulatorSerial() can
    // differ from the serial in emulatorDevice().
    if (!newEmulator.deviceSerial.empty())
        serial = newEmulator.deviceSerial;
}

void HeadlessKvmViewer::destroy()
{
    delete this;
}

void HeadlessKvmViewer::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    auto device = payloadOf<DeviceEvent>(event);
    if (!device || ending || device->connectionId != card.connectionId || device->address != card.address)
        return;
    if ((device->state & 0x02) != 0)
        return;
    // The card is free or gone: the viewer ends. The manager does it after this event, so
    // this object is not deleted inside its own handler.
    ending = true;
    // The callback captures values rather than this, and does nothing if the viewer is no longer
    // found by then.
    KVMIP* owner = &manager;
    const uint16_t connectionId = card.connectionId;
    const uint32_t address = card.address;
    manager.CallAfter([owner, connectionId, address] {
        if (KvmViewer* viewer = owner->findViewer(connectionId, address))
            owner->onViewerClosed(viewer);
    });
}

void HeadlessKvmViewer::handleAtxDongleBound(wxThreadEvent& event)
{
    event.Skip();
    auto bound = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!bound || bound->connectionId != card.connectionId || (atx.address != 0 && atx.connectionId != 0))
        return;
    // The card's own dongle: of its group, else one on the card's hub without a group.
    const wxString group = manager.groupName(card.connectionId, card.address);
    const wxString dongleGroup = manager.groupName(bound->connectionId, bound->address);
    bool belongs = false;
    if (!group.empty()) {
        belongs = dongleGroup == group;
    } else if (dongleGroup.empty()) {
        // The card takes the bound role in the comparison, so its container ID decides whether IDs
        // or addresses are compared; the candidate needs only its hub fields.
        DeviceEvent candidate;
        candidate.parentHubAddress = uint32_t(bound->parentHubAddress);
        candidate.parentHubContainerID = bound->parentHubContainerID;
        candidate.parentHubContainerIDPrefix = bound->parentHubContainerIDPrefix;
        belongs = kvmSameParentHub(candidate, card);
    }
    if (belongs)
        atx = *bound;
}
