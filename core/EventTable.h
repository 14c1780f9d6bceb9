#pragma once
#include "core/Events.h"

// What an event id carries besides its id.
enum class PayloadKind { None, Object, String, Int, EventObject, Callable };

struct EventInfo {
    int id;
    const char* name;          // "EVT_..."
    PayloadKind kind;
    const char* payloadClass;  // class name for Object and Callable kinds, else ""
};

// The registered entry of an id, or nullptr for a number that carries no event.
const EventInfo* findEventInfo(int id);
// Number of registered ids and the entry at an index, for tests and listings.
int eventInfoCount();
const EventInfo& eventInfoAt(int index);
// Ids that only the program itself posts, as steps of its own sequences; the command
// interface never injects them.
bool isInternalOnlyEvent(int id);
