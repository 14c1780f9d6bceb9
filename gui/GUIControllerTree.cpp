// The device tree's thread and toolkit events.
#include <cstdlib>

#include <wx/settings.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "gui/DeviceTreeModel.h"
#include "gui/GUIController.h"
#include "gui/QXTreeCtrl.h"

namespace {
// Local device names kept per device; more are dropped.
constexpr size_t kMaxOsDeviceNames = 1024;

// A decimal text as strtol reads it; anything that does not parse is 0.
long decimal(const wxString& text)
{
    // Parsing stops at the first character that is no digit, so "12abc" gives 12.
    return std::strtol(text.utf8_str(), nullptr, 10);
}

// The red part is the lowest byte, then green, then blue: 255 is pure red and 65280 pure green.
// Bits above the lowest 24 are masked off.
wxColour colourOf(long v)
{
    return wxColour((unsigned char)(v & 0xFF), (unsigned char)((v >> 8) & 0xFF), (unsigned char)((v >> 16) & 0xFF));
}
}

// An item that is found but carries no device data gives the same invalid id as no item at all, so
// callers need only one test.
wxTreeItemId GUIController::deviceItemFor(uint32_t address, uint16_t connectionId)
{
    wxTreeItemId item = model->findDeviceItem(connectionId, address);
    return model->deviceData(item) ? item : wxTreeItemId();
}

void GUIController::handleConnectionEvent(wxThreadEvent& event)
{
    // Skip lets other handlers bound to this event run too; without it processing would end here.
    event.Skip();
    if (auto record = payloadOf<ConnectionEvent>(event))
        model->handleConnectionEvent(*record);
}

void GUIController::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    if (auto record = payloadOf<DeviceEvent>(event))
        model->handleDeviceEvent(*record);
}

void GUIController::handleSetRootLabel(wxThreadEvent& event)
{
    model->setRootLabel(event.GetString());
}

void GUIController::handleRebuildServerTree(wxThreadEvent& event)
{
    event.Skip();
    int id = event.GetInt();
    // The range is checked before the cast to 16 bits, which would otherwise turn 65536 into
    // connection 0.
    if (id >= 0 && id <= 0xFFFF)
        model->rebuildServerTree(uint16_t(id));
}

void GUIController::handleOsDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    auto payload = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!payload)
        return;
    // The first filter that returns true claims the event: later filters are not asked and the
    // tree stays as it is.
    for (auto& entry : boundDeviceFilters)
        if (entry.second(*payload))
            return;
    wxTreeItemId item = deviceItemFor(payload->address, payload->connectionId);
    DeviceTreeItemData* d = model->deviceData(item);
    if (!d)
        return;
    // Names are joined by commas, so "a" followed by "b" is kept as "a,b". The new text is built
    // aside so that the stored one survives a refusal below.
    wxString names = d->osDeviceNames + (d->osDeviceNames.empty() ? "" : ",") + payload->osDevice;
    // The limit counts the characters of the joined text, commas included. A name that would
    // exceed it is dropped whole, not cut.
    if (names.length() > kMaxOsDeviceNames)
        return;
    d->osDeviceNames = names;
    // The names must be stored first, because keepSorted gets only the item and can learn of the
    // change only through its data.
    model->keepSorted(item);
}

void GUIController::handleOsDeviceText(wxThreadEvent& event)
{
    event.Skip();
    auto payload = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!payload)
        return;
    // This replaces the earlier text, whereas handleOsDeviceBound appends to its list.
    if (DeviceTreeItemData* d = model->deviceData(deviceItemFor(payload->address, payload->connectionId)))
        d->osVideoDevice = payload->osDevice;
}

void GUIController::handleSetItemBackgroundColour(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    wxTreeItemId item = deviceItemFor(p->address, p->connectionId);
    // Text that is not a number reads as 0 and so paints the item black.
    if (item.IsOk())
        tree->setBackground(item, colourOf(decimal(p->string)));
}

void GUIController::handleSetItemFont(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    wxTreeItemId item = deviceItemFor(p->address, p->connectionId);
    if (!item.IsOk())
        return;
    // An empty description puts the item back to the system's default GUI font.
    wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    if (!p->string.empty()) {
        wxFont described;
        // A description the toolkit cannot read leaves the font as it is.
        if (!described.SetNativeFontInfo(p->string) || !described.IsOk())
            return;
        font = described;
    }
    tree->setFont(item, font);
}

void GUIController::handleSetItemSuffix(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    wxTreeItemId item = deviceItemFor(p->address, p->connectionId);
    if (DeviceTreeItemData* d = model->deviceData(item)) {
        d->labelSuffix = p->string;
        model->keepSorted(item);
    }
}

void GUIController::handleSetItemImage(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AddressConnIdStringPayload>(event);
    if (!p)
        return;
    wxTreeItemId item = deviceItemFor(p->address, p->connectionId);
    // The number stays a long until it is checked, so the narrowing to int below cannot change its
    // value.
    long image = decimal(p->string);
    // Only an index of the image list: anything else would be drawn from past its end.
    if (item.IsOk() && isValidTreeImage(image))
        tree->setImage(item, int(image));
}

void GUIController::handleSetBackgroundColourByVendor(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<SetTreeItemAddBackgroundColourByVendorContainerPayload>(event);
    if (!p)
        return;
    wxTreeItemId item = model->findDeviceByVendorContainer(p->idVendor, p->containerID, p->containerIDPrefix);
    if (!item.IsOk())
        return;
    wxColour current = tree->GetItemBackgroundColour(item);
    // The current colour is packed in the byte order colourOf unpacks, and the payload's number is
    // added to it. Red 10 with an added 512 makes 522, which is red 10, green 2; the same event
    // again makes green 4. An item without a colour of its own starts from 0.
    long base = current.IsOk() ? current.Red() + current.Green() * 256L + current.Blue() * 65536L : 0;
    tree->setBackground(item, colourOf(base + p->colour));
}

void GUIController::handleEmulateDeviceDisconnect(wxThreadEvent& event)
{
    auto p = payloadOf<EmulateDeviceDisconnectPayload>(event);
    if (!p)
        return;
    if (!model->findServerItem(p->connectionId).IsOk())
        return;
    wxTreeItemId hub = model->findDeviceItem(p->connectionId, p->hubAddress);
    // A port above 255 is refused here, since the 8-bit cast below would turn 257 into port 1.
    if (!hub.IsOk() || p->port > 0xFF)
        return;
    DeviceTreeItemData* d = model->deviceData(model->findChildByPort(hub, uint8_t(p->port)));
    if (!d)
        return;
    // The disconnect is played on a copy of the device's last event, with its state zeroed and the
    // fields of the bound client emptied. The copy is posted as a device change instead of being
    // applied to the model here.
    DeviceEvent gone = d->lastEvent;
    gone.state = 0;
    gone.boundConnectionIp = {};
    gone.boundClientHostname.clear();
    gone.boundConnectionIp6 = {};
    gone.boundConnectionUUID = {};
    postEvent(EVT_DEVICE_CHANGED, gone);
}

void GUIController::handleTreeSelectionChanged(wxTreeEvent& event)
{
    event.Skip();
    wxArrayTreeItemIds selected;
    tree->GetSelections(selected);
    int kind = -1;
    for (size_t i = 0; i < selected.size(); ++i) {
        wxTreeItemId item = selected[i];
        TreeItemData* d = tree->data(item);
        int k = d ? d->kind : -1;
        // A multiple selection may hold items of one kind only. With kinds 2, 2, 3 the third item
        // differs and the whole selection is cleared; if that raises this event again, the loop
        // finds nothing to compare.
        if (kind != -1 && k != kind) {
            tree->UnselectAll();
            return;
        }
        kind = k;
    }
}

void GUIController::handleTreeItemCollapsed(wxTreeEvent& event)
{
    event.Skip();
    // The root is kept open. ExpandAll also reopens the branches below it that the user had
    // collapsed.
    if (event.GetItem() == tree->GetRootItem())
        tree->ExpandAll();
}
