#pragma once
// A file descriptor handed from one thread to another inside copied payloads: every copy
// shares it, and the last copy closes it unless a taker released it first. A payload that
// is never delivered therefore never leaks its socket, and no two takers close it twice.

#include <memory>
#include <mutex>

class SharedFd {
public:
    SharedFd() = default;
    explicit SharedFd(int fd);

    // The descriptor, still owned here; -1 when empty or released.
    int get() const;
    // Takes the descriptor over; later calls (from any copy) return -1.
    int release() const;

private:
    struct Holder {
        explicit Holder(int f) : fd(f) {}
        ~Holder();
        std::mutex mutex;
        int fd;
    };
    std::shared_ptr<Holder> holder_;
};
