#pragma once
// The local command interface: a request/response pipe pair and a local stream socket.
// Worker threads read requests and hand them to the main thread as EVT_IPC_REQUEST; the
// main thread answers through the request's reply handle.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

#include "core/Subsystems.h"

class LocalApplication;

class PosixIPCServer : public IPCServer {
public:
    PosixIPCServer(LocalApplication* application, bool daemon);
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;

    // The answer to one request, or an empty text when the answer comes later.
    wxString processIPCRequest(const wxString& request, bool privilegedPeer);
    void handleIPCRequest(wxThreadEvent& event);

private:
    bool createPipes();
    bool createSocket();
    void pipeThreadRoutine();
    void socketAcceptThreadRoutine();
    void socketClientThreadRoutine(int fd);
    // Hands a request to the main thread and waits for its answer (bounded).
    wxString dispatch(const wxString& request, bool privilegedPeer);
    void removeFiles();
    void unbindAll();

    LocalApplication* application;
    bool daemon;
    bool bound = false;
    std::atomic<bool> stopping{false};
    int stopPipe[2] = {-1, -1};
    int requestPipeFd = -1;
    int listenFd = -1;
    bool ownsPipes = false;
    bool ownsSocket = false;
    std::thread pipeThread;
    std::thread acceptThread;
    // One thread per socket client; finished ones are joined by the accept thread.
    struct ClientThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void reapFinishedClients();
    std::mutex clientsMutex;
    std::list<ClientThread> clientThreads;
};
