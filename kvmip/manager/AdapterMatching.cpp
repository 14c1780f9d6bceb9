/*
 * Selects the devices that make up one KVM adapter by scanning the reported devices for a shared
 * nickname or a common parent hub; the pointers returned point into the caller's list and last
 * only as long as its entries do.
 */
#include "kvmip/manager/AdapterMatching.h"

#include <algorithm>

bool kvmSameParentHub(const DeviceEvent& candidate, const OsDeviceBoundEventPayload& bound)
{
    const auto& id = bound.parentHubContainerID;
    // An all-zero container ID counts as none. When one is set, ID and prefix must both match, and
    // a mismatch is not retried by address.
    const bool hasContainer = std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; });
    if (hasContainer) {
        return candidate.parentHubContainerID == bound.parentHubContainerID &&
               candidate.parentHubContainerIDPrefix == bound.parentHubContainerIDPrefix;
    }
    return candidate.parentHubAddress == uint32_t(bound.parentHubAddress);
}

std::vector<const DeviceEvent*> kvmUniqueCandidates(const KnownDeviceReports& list,
                                                    const OsDeviceBoundEventPayload& bound,
                                                    const KvmNicknameLookup& nicknameOf)
{
    std::vector<const DeviceEvent*> out;
    for (const DeviceEvent& e : list) {
        if (e.connectionId != bound.connectionId || !kvmDeviceIsFree(e))
            continue;
        if (!nicknameOf(e.connectionId, e.address).empty())
            continue;
        if (kvmSameParentHub(e, bound))
            out.push_back(&e);
    }
    return out;
}

const DeviceEvent* kvmFirstInGroup(const KnownDeviceReports& list, uint16_t connectionId,
                                   const wxString& group, const KvmNicknameLookup& nicknameOf,
                                   bool requireFree)
{
    // Ungrouped devices have an empty nickname, so an empty group would otherwise match the first
    // of them.
    if (group.empty())
        return nullptr;
    for (const DeviceEvent& e : list) {
        if (e.connectionId != connectionId || (requireFree && !kvmDeviceIsFree(e)))
            continue;
        if (nicknameOf(e.connectionId, e.address) == group)
            return &e;
    }
    return nullptr;
}
