#pragma once
#include <memory>

#include "usbdevice/ServerSink.h"

class LocalApplication;

// The application's connection manager as the driver's way to the servers.
std::shared_ptr<ServerSink> makeConnectionManagerSink(LocalApplication* application);
