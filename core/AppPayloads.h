#pragma once
// Payloads of the application core's own events: exit requests, message boxes, log records
// and command-interface requests.

#include <cstdint>

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/EventBus.h"
#include "core/SyncReply.h"

// EVT_APP_EXIT_REQUEST: 1 asks the user first while devices are in use.
class AppExitRequestPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(AppExitRequestPayload)
    AppExitRequestPayload() = default;
    explicit AppExitRequestPayload(uint8_t confirm) : confirmIfInUse(confirm) {}
    uint8_t confirmIfInUse = 0;
};

// EVT_DISPLAY_SINGLE_MESSAGE_BOX and EVT_DISPLAY_COALESCABLE_MESSAGE_BOX.
class MessageBoxEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(MessageBoxEvent)
    // OK button and error icon.
    static constexpr long kDefaultStyle = 0x204;
    MessageBoxEvent() = default;
    explicit MessageBoxEvent(const wxString& text) : message(text), style(kDefaultStyle) {}
    MessageBoxEvent(const wxString& text, long boxStyle) : message(text), style(boxStyle) {}
    wxString message;
    long style = 0;
};

// EVT_LOG_ITEM: one log record for the system-messages viewer.
class LogItemEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(LogItemEvent)
    LogItemEvent() = default;
    LogItemEvent(unsigned long lvl, const wxString& msg, const wxLogRecordInfo& recordInfo)
        : level(lvl), message(msg), info(recordInfo) {}
    unsigned long level = 0;
    wxString message;
    wxLogRecordInfo info;
};

// EVT_IPC_REQUEST: a command-interface request handed to the main thread; the posting
// thread waits on the reply handle.
class IPCRequestPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(IPCRequestPayload)
    IPCRequestPayload() = default;
    IPCRequestPayload(const wxString& text, ReplyHandle handle, bool privileged)
        : request(text), reply(std::move(handle)), privilegedPeer(privileged) {}
    wxString request;
    ReplyHandle reply;
    // True when the sender is root or the client's own user (checked by the caller).
    bool privilegedPeer = false;
};
