#pragma once
// Completions of hub requests waiting for their answer. The sender registers a callable
// and writes the returned token into the request's header; the server echoes the token in
// its answer, and the protocol handler of that connection takes the completion back out
// and runs it. The token is only ever a key: a value from the network never becomes a
// code address.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "serverlink/Message.h"

class PendingCompletions {
public:
    // Runs on the answering connection's protocol-handler thread; must not block for long
    // and must not keep the message.
    using Completion = std::function<void(const Message& answer)>;

    // The one table of the process.
    static PendingCompletions& instance();

    // Stores the completion under a new token (never 0).
    uint64_t registerCompletion(Completion completion);
    // Removes and returns the completion of the token; empty when there is none.
    Completion takeCompletion(uint64_t token);
    size_t size();

private:
    std::mutex lock;
    std::unordered_map<uint64_t, Completion> completions;
    uint64_t nextToken = 1;
};
