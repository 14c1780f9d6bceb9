/*
 * Passes the driver's messages and version queries on to the application's connection manager.
 * Each call fetches the manager anew and keeps no pointer to it, so a call made while there is
 * none reports failure or zero instead of reaching a dead object. The sink holds only the
 * application pointer, which it does not own.
 */
#include "usbdevice/ConnectionManagerSink.h"

#include "core/LocalApplication.h"
#include "serverlink/ConnectionManager.h"

namespace {

// The application's connection manager, looked up on every use: the driver may be created
// before it and outlive it during the shutdown chain.
class ConnectionManagerSink : public ServerSink {
public:
    explicit ConnectionManagerSink(LocalApplication* app) : application(app) {}

    bool queueMsg(uint16_t connectionId, Message msg) override
    {
        ConnectionManagerBase* manager = application ? application->getConnectionManager() : nullptr;
        // On false the message is still ours and is freed here.
        return manager && manager->queueMsg(connectionId, msg);
    }

    size_t queueMsgs(uint16_t connectionId, Message* msgs, size_t count) override
    {
        ConnectionManagerBase* manager = application ? application->getConnectionManager() : nullptr;
        // Without a manager the count is 0, so the caller learns that no message was taken.
        return manager ? manager->queueMsgs(connectionId, msgs, count) : 0;
    }

    size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker) override
    {
        ConnectionManagerBase* manager = application ? application->getConnectionManager() : nullptr;
        return manager ? manager->queueMsgsParked(connectionId, msgs, count, parker) : 0;
    }

    bool serverVersion(uint16_t connectionId, ServerVersion& out) override
    {
        // forEachConnection is called on the derived ConnectionManager, so the base pointer is
        // cast; a null pointer or another manager type ends in false.
        auto* manager = dynamic_cast<ConnectionManager*>(application ? application->getConnectionManager() : nullptr);
        if (!manager)
            return false;
        bool found = false;
        manager->forEachConnection([&](Connection& c) {
            // The walk is not stopped from here, so after the first match the flag turns the
            // remaining visits into no-ops. out is written only on a match.
            if (found || c.getConnectionId() != connectionId)
                return;
            auto v = c.getServerVersion();
            out = {v[0], v[1], v[2]};
            found = true;
        });
        return found;
    }

private:
    LocalApplication* application;
};

}  // namespace

std::shared_ptr<ServerSink> makeConnectionManagerSink(LocalApplication* application)
{
    return std::make_shared<ConnectionManagerSink>(application);
}
