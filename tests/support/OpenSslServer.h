/*
 * Runs the openssl command as a child process and watches it through its output file. The
 * constructor picks a port, starts the child with its output redirected, and returns once the
 * server reports that it accepts connections or 20 seconds have passed. Tests then connect to the
 * port and poll the output for expected text, and the destructor stops the child.
 */
#pragma once
// `openssl s_server` on a loopback port for TLS tests: a real, independent TLS peer. Its
// output (peer certificate lines with -Verify, received data) goes to a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPair.h"

class OpenSslServer {
public:
    // cert: "server" or "stranger" (from make_tls_certs.sh); verify: ask for a client certificate.
    OpenSslServer(const std::string& certDir, const std::string& cert = "server", bool verify = false)
    {
        port = freeLoopbackPort();
        outPath = certDir + "/s_server." + std::to_string(port) + ".out";
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", certDir + "/" + cert + ".pem", "-key", certDir + "/" + cert + ".key",
                                         "-CAfile", certDir + "/ca.pem"};
        // The capital -Verify makes a client certificate mandatory, where the lowercase form would
        // only request one.
        if (verify) {
            args.push_back("-Verify");
            args.push_back("1");
        }
        // Its input stays open (an end of input would make it quit).
        int input[2] = {-1, -1};
        // The child reads from this pipe and the parent keeps the write end open until
        // destruction, so the child never sees an end of input.
        if (::pipe(input) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(input[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(&a[0]);
            // execvp needs a null pointer to mark the end of the list. The pointers refer to the
            // strings in args, which stay alive until the exec.
            argv.push_back(nullptr);
            ::execvp("openssl", argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        inputFd = input[1];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Connecting before this line appears could be refused, because the child needs time to
        // start listening.
        while (output().find("ACCEPT") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~OpenSslServer()
    {
        // The check matters because pid stays -1 when nothing was started, and kill with -1 would
        // signal every process the user may signal. waitpid then reaps the child.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (inputFd != -1)
            ::close(inputFd);
    }
    // Reads the whole file afresh on each call, so text from the start of the run is still found
    // later.
    std::string output() const
    {
        std::ifstream in(outPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool waitOutput(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(10)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int port = 0;

private:
    // Binding to port 0 makes the kernel pick a free port. The socket is closed again so that
    // openssl can bind that number.
    static int freeLoopbackPort()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    pid_t pid = -1;
    int inputFd = -1;
    std::string outPath;
};
