#include "usbdevice/ConnectionManagerSink.h"

namespace {
// Until the connection manager takes messages, nothing can reach a server; requests are
// then answered at once with an error by the driver.
class NoServerSink : public ServerSink {
public:
    bool queueMsg(uint16_t, Message) override { return false; }
    bool serverVersion(uint16_t, ServerVersion&) override { return false; }
};
}

std::shared_ptr<ServerSink> makeConnectionManagerSink(LocalApplication*)
{
    return std::make_shared<NoServerSink>();
}
