/*
 * Keeps callables under numeric tokens and gives each back once; one mutex guards both the map and
 * the counter.
 */
#include "serverlink/PendingCompletions.h"

PendingCompletions& PendingCompletions::instance()
{
    static PendingCompletions table;
    return table;
}

uint64_t PendingCompletions::registerCompletion(Completion completion)
{
    std::lock_guard<std::mutex> guard(lock);
    uint64_t token = nextToken++;
    // Reached after the counter wraps round: handleHubRequestAck ignores an answer with token 0,
    // so its completion would never run.
    if (token == 0)
        token = nextToken++;
    completions.emplace(token, std::move(completion));
    return token;
}

PendingCompletions::Completion PendingCompletions::takeCompletion(uint64_t token)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = completions.find(token);
    if (it == completions.end())
        return {};
    Completion completion = std::move(it->second);
    completions.erase(it);
    return completion;
}

size_t PendingCompletions::size()
{
    std::lock_guard<std::mutex> guard(lock);
    return completions.size();
}
