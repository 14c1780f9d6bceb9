#pragma once
// Per-connection consumer of the server's messages once the login is accepted: the
// connection hands it every message it does not answer itself, and it runs them on its
// own thread. Request events of the rest of the program are bound here as well.
//
// This form only drains its queue; the message table and the request handlers plug into
// dispatch and bindRequestHandlers/unbindRequestHandlers.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <wx/event.h>

#include "serverlink/Message.h"

class ClientDriver;
class Connection;

// Reads the application's client-driver pointer, which may not exist yet.
using DriverAccessor = std::function<ClientDriver*()>;

class ProtocolHandler : public wxEvtHandler {
public:
    // Main thread: binds the request handlers.
    ProtocolHandler(Connection* connection, DriverAccessor driver);
    ~ProtocolHandler() override;

    void start();
    // Processing thread: hands a message over (ownership passes).
    void queueMessage(Message msg);
    // Ends the thread after the messages already queued; joins it.
    void stopAndJoin();
    // Main thread, when the connection is asked to close.
    void unbindRequestHandlers();

    size_t handledCount() const { return handled; }

protected:
    // Handler thread: one server message.
    virtual void dispatch(Message msg);

private:
    void handlerThreadRoutine();

    Connection* connection;
    DriverAccessor driver;
    std::mutex queueLock;
    std::condition_variable queueNotEmpty;
    std::deque<Message> queue;
    bool ended = false;  // the end entry is queued
    bool waiting = false;
    std::thread thread;
    bool bound = false;
    std::atomic<size_t> handled {0};
};
