#pragma once
// The local command interface's transport: a request/response pipe pair and a local
// stream socket. Channel threads only move bytes; every request is executed on the main
// thread by the CommandInterpreter, reached through EVT_IPC_REQUEST, and answered through
// the request's reply handle (at once, or later for results that come from a server).

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

#include <wx/event.h>
#include <wx/string.h>

#include "core/Subsystems.h"

class LocalApplication;
class CommandInterpreter;
class CommandHost;

class PosixIPCServer : public IPCServer {
public:
    // Longest request accepted on the socket, and on the pipe (one line, its end included).
    static constexpr size_t kMaxSocketRequest = 64 * 1024;
    static constexpr size_t kMaxPipeRequest = 1023;
    // Socket clients served at once; more are turned away at once, so idle connections
    // cannot pile up threads. One user other than root and our own holds at most
    // kMaxClientsPerUser of them, and privileged peers have kPrivilegedSlots more of their
    // own: local users cannot lock root out.
    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxClientsPerUser = 8;
    static constexpr size_t kPrivilegedSlots = 8;

    PosixIPCServer(LocalApplication* application, bool daemon);
    // For tests: a server over any host of the interpreter.
    explicit PosixIPCServer(std::unique_ptr<CommandHost> host);
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;

    void handleIPCRequest(wxThreadEvent& event);
    // Executes one request on the main thread: its reply, or an empty text when the reply
    // comes later (USE, STOP USING, LIST REVERSE).
    wxString processIPCRequest(const wxString& request, bool privilegedPeer);
    CommandInterpreter& interpreter() { return *commandInterpreter; }

private:
    struct ClientThread {
        std::thread thread;
        std::atomic<bool> finished{false};
        uid_t uid = 0;
        bool privileged = false;
    };
    // clientsMutex held: whether a peer of this user may have one more slot.
    bool hasSlotFor(uid_t uid, bool privileged) const;

    bool createPipes();
    bool createSocket();
    void pipeThreadRoutine();
    bool readPipeRequest(std::string& line, bool& tooLong);
    int openRequestPipe();
    void renewRequestPipe();
    void writePipeReply(const std::string& bytes);
    void socketAcceptThreadRoutine();
    void socketClientThreadRoutine(int fd, ClientThread* self, bool privileged);
    void reapClients(bool all);
    // Hands a request to the main thread and waits for its answer (bounded): the bytes sent.
    std::string dispatch(const wxString& request, bool privilegedPeer);
    void removeFiles();
    void unbindAll();

    std::unique_ptr<CommandHost> host;
    std::unique_ptr<CommandInterpreter> commandInterpreter;
    bool bound = false;
    std::atomic<bool> stopping{false};
    int stopPipe[2] = {-1, -1};
    int listenFd = -1;
    int requestFd = -1;  // the request pipe's current reader (pipe thread only)
    bool ownsPipes = false;
    bool ownsSocket = false;
    std::thread pipeThread;
    std::thread acceptThread;
    std::mutex clientsMutex;
    std::list<ClientThread> clientThreads;
};
