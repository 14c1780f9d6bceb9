/*
 * Holds unanswered requests in a list, in the order they were added, and each incoming result
 * scans it for matches. An entry is erased right after its handle is answered, so no later result
 * or time-out reaches it again. Device changes, reverse lists and expiry finish all matching
 * entries, while a bind failure or password demand finishes just the oldest match.
 */
#include "ipc/PendingResults.h"

wxString PendingResults::timeoutText()
{
    // With the present constant this reads "FAILED: API Timeout 3 sec". The deadline itself comes
    // from the caller of add(), so the two must be kept in step.
    return wxString::Format("FAILED: API Timeout %d sec", kTimeoutSeconds);
}

void PendingResults::add(Kind kind, uint32_t address, uint16_t connectionId, const wxString& key,
                         const wxString& reply, const ReplyHandle& handle, Clock::time_point deadline)
{
    // Duplicates are not merged: two equal requests wait as two entries, each with its own handle.
    entries.push_back(Entry{kind, address, connectionId, key, reply, handle, deadline});
}

void PendingResults::deviceChanged(uint32_t address, uint16_t connectionId, bool inUse, bool boundByUs)
{
    for (auto it = entries.begin(); it != entries.end();) {
        // A device in use by another client (inUse true, boundByUs false) completes neither kind,
        // so both go on waiting.
        bool done = it->address == address && it->connectionId == connectionId
            && ((inUse && boundByUs && it->kind == Kind::Use) || (!inUse && it->kind == Kind::StopUsing));
        if (done) {
            it->handle.answer(it->reply);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

void PendingResults::bindResult(uint32_t address, uint16_t connectionId, int result)
{
    // Success is confirmed by the device record; 6 and 7 belong to the password flow,
    // which goes on; 5 is never produced.
    if (result == 0 || result == 5 || result == 6 || result == 7)
        return;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // Reverse lists are matched by serial, so a bind result must not touch them.
        if (it->kind == Kind::ReverseList || it->address != address || it->connectionId != connectionId)
            continue;
        // Codes without a text of their own, such as 2, end as plain "FAILED".
        const char* failure = result == 1 ? "FAILED: Error"
            : result == 4                 ? "FAILED: Unauthorized"
            : result == 8                 ? "FAILED: Already in use"
                                          : "FAILED";
        it->handle.answer(failure);
        // Erasing invalidates the iterator, so the loop must be left at once.
        entries.erase(it);
        return;
    }
}

void PendingResults::passwordNeeded(uint32_t address, uint16_t connectionId, bool wrong)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // A StopUsing for the same device is skipped and keeps waiting.
        if (it->kind != Kind::Use || it->address != address || it->connectionId != connectionId)
            continue;
        it->handle.answer(wrong ? "FAILED: Wrong device password" : "FAILED: Device password required");
        entries.erase(it);
        return;
    }
}

void PendingResults::reverseClientsListed(const wxString& serverSerial, const wxString& list)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->kind == Kind::ReverseList && it->key == serverSerial) {
            it->handle.answer(list);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

void PendingResults::expire(Clock::time_point now)
{
    for (auto it = entries.begin(); it != entries.end();) {
        // Deadlines need not be in order, so the scan does not stop at the first entry still in
        // time. One equal to now counts as passed.
        if (now >= it->deadline) {
            it->handle.answer(timeoutText());
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

void PendingResults::answerAll(const wxString& text)
{
    for (auto& e : entries)
        e.handle.answer(text);
    entries.clear();
}
