#pragma once
// The few system calls the capture layer makes on video nodes. The system's own calls in
// production; a scripted device in tests, so enumeration, negotiation and the buffer
// rotation run without a capture card.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    // The video nodes ("/dev/videoN"), sorted by N so device indices are stable.
    virtual std::vector<std::string> videoNodes() = 0;
    // A file descriptor, or -1 with errno set.
    virtual int openNode(const std::string& path) = 0;
    virtual void closeNode(int fd) = 0;
    // 0, or -1 with errno set.
    virtual int control(int fd, unsigned long request, void* arg) = 0;
    // The buffer's mapping, or nullptr.
    virtual void* mapBuffer(int fd, size_t length, uint32_t offset) = 0;
    virtual void unmapBuffer(void* address, size_t length) = 0;
    // 1 when a buffer can be dequeued, 0 after timeoutMs, -1 when the node failed.
    virtual int waitReadable(int fd, int timeoutMs) = 0;
};

std::shared_ptr<V4l2Io> systemV4l2Io();
