#pragma once
// Replies that wait for a later result from a server: "USE" and "STOP USING" wait for the
// device record or the bind result, "LIST REVERSE" for the server's list. The channel
// thread keeps waiting on its reply handle; this table answers it when the result comes
// or the time allowed has passed. Lives on the main thread only, like the handlers and
// the timer that feed it, so it needs no lock.

#include <chrono>
#include <cstdint>
#include <list>

#include <wx/string.h>

#include "core/SyncReply.h"

class PendingResults {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Use, StopUsing, ReverseList };

    static constexpr int kTimeoutSeconds = 3;
    static wxString timeoutText();

    // reply is what the request answers when the result completes without a failure
    // (the "OK" of USE and STOP USING); a reverse list answers with the list itself.
    void add(Kind kind, uint32_t address, uint16_t connectionId, const wxString& key, const wxString& reply,
             const ReplyHandle& handle, Clock::time_point deadline);

    // A device record arrived: completes USE when the device is now bound by this client,
    // STOP USING when it is bound by nobody.
    void deviceChanged(uint32_t address, uint16_t connectionId, bool inUse, bool boundByUs);
    // A bind result arrived: a refusal fails the first waiting request for the device.
    void bindResult(uint32_t address, uint16_t connectionId, int result);
    // The server wants a device password (wrong: it refused the one sent) and nobody can be
    // asked (the daemon): the first waiting USE of the device fails, saying why.
    void passwordNeeded(uint32_t address, uint16_t connectionId, bool wrong);
    // A server's reverse-client list arrived (serial compared exactly).
    void reverseClientsListed(const wxString& serverSerial, const wxString& list);
    // Answers the entries whose time has passed with the time-out text.
    void expire(Clock::time_point now);
    // Answers every entry (the client is stopping).
    void answerAll(const wxString& text);

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    struct Entry {
        Kind kind;
        uint32_t address;
        uint16_t connectionId;
        wxString key;
        wxString reply;
        ReplyHandle handle;
        Clock::time_point deadline;
    };
    std::list<Entry> entries;
};
