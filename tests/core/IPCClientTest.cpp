// The control-mode client against listeners that answer, and one that takes the request
// and never answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/Globals.h"
#include "core/IPCClient.h"
#include "tests/support/TempDir.h"

namespace {
// A listening AF_UNIX socket at a private path that globals::ipcSocketPath names while it lives.
class Listener {
public:
    Listener()
    {
        saved = globals::ipcSocketPath;
        globals::ipcSocketPath = tmp.path("socket");
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, globals::ipcSocketPath.c_str(), sizeof(addr.sun_path) - 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 4) == 0;
    }
    ~Listener()
    {
        if (peer >= 0)
            ::close(peer);
        ::close(fd);
        globals::ipcSocketPath = saved;
    }
    // Accepts one client and reads its request up to the end mark.
    std::string acceptRequest()
    {
        peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        char c;
        while (peer >= 0 && ::recv(peer, &c, 1, 0) == 1 && c != 0x04)
            request += c;
        return request;
    }
    TempDir tmp;
    int fd = -1;
    int peer = -1;
    bool bound = false;

private:
    std::string saved;
};
}

TEST(IPCClient, ReadsTheWholeReplyUntilTheClientCloses)
{
    Listener listener;
    ASSERT_TRUE(listener.bound);
    std::string seen;
    std::thread server([&] {
        seen = listener.acceptRequest();
        const char reply[] = "OK";
        ::send(listener.peer, reply, 2, MSG_NOSIGNAL);
        ::close(listener.peer);
        listener.peer = -1;
    });
    wxString reply, error;
    EXPECT_TRUE(sendIPCRequest("LIST", reply, error, 5000)) << error;
    server.join();
    EXPECT_EQ(seen, "LIST");
    EXPECT_EQ(reply, "OK");
}

// A client that accepts and never answers: an error after the bounded wait, not an empty
// reply that reads as success.
TEST(IPCClient, ASilentClientIsAnErrorAfterTheTimeOut)
{
    Listener listener;
    ASSERT_TRUE(listener.bound);
    std::thread server([&] { listener.acceptRequest(); });
    wxString reply, error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendIPCRequest("LIST", reply, error, 400));
    const auto took = std::chrono::steady_clock::now() - t0;
    server.join();
    EXPECT_TRUE(error.StartsWith("ERROR: No reply from the client within 1 seconds")) << error;
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(10));
}
