#pragma once
// Which devices of a server belong to one KVM adapter. The parts of an adapter are paired
// by group (the same non-empty nickname on one server) or, failing that, as the only free
// ungrouped sibling on the same parent hub. Pure functions over the manager's lists.

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "core/DeviceEvent.h"
#include "core/RequestPayloads.h"
#include "kvmip/manager/KnownDeviceReports.h"

// The nickname of a device as the connection table holds it; empty when none.
using KvmNicknameLookup = std::function<wxString(uint16_t connectionId, uint32_t address)>;

// Not in use by anyone (state bit 1 clear).
inline bool kvmDeviceIsFree(const DeviceEvent& device)
{
    return (device.state & 0x02) == 0;
}

// The candidate hangs on the bound device's parent hub: by the hub's container ID when the
// bound device has one, else by the hub's address.
bool kvmSameParentHub(const DeviceEvent& candidate, const OsDeviceBoundEventPayload& bound);

// The free, ungrouped siblings of bound on its connection, in list order.
std::vector<const DeviceEvent*> kvmUniqueCandidates(const KnownDeviceReports& list,
                                                    const OsDeviceBoundEventPayload& bound,
                                                    const KvmNicknameLookup& nicknameOf);

// The first entry of list on the connection whose nickname is group (not empty), and free
// when requireFree; null when none.
const DeviceEvent* kvmFirstInGroup(const KnownDeviceReports& list, uint16_t connectionId,
                                   const wxString& group, const KvmNicknameLookup& nicknameOf,
                                   bool requireFree);
