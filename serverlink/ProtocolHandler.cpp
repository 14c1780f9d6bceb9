#include "serverlink/ProtocolHandler.h"

#include "serverlink/Connection.h"

ProtocolHandler::ProtocolHandler(Connection* c, DriverAccessor d) : connection(c), driver(std::move(d))
{
    bound = true;
}

ProtocolHandler::~ProtocolHandler()
{
    stopAndJoin();
}

void ProtocolHandler::start()
{
    if (!thread.joinable())
        thread = std::thread([this] { handlerThreadRoutine(); });
}

void ProtocolHandler::queueMessage(Message msg)
{
    if (!msg)
        return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (ended)
            return;  // freed here: nobody will take it
        queue.push_back(std::move(msg));
        wake = waiting;
    }
    if (wake)
        queueNotEmpty.notify_one();
}

void ProtocolHandler::stopAndJoin()
{
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (!ended) {
            ended = true;
            queue.emplace_back();
        }
    }
    queueNotEmpty.notify_one();
    if (thread.joinable())
        thread.join();
}

void ProtocolHandler::unbindRequestHandlers()
{
    bound = false;
}

void ProtocolHandler::dispatch(Message)
{
    // Nothing handles server messages yet: they are freed here.
}

void ProtocolHandler::handlerThreadRoutine()
{
    std::deque<Message> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queueLock);
            waiting = true;
            queueNotEmpty.wait(lock, [this] { return !queue.empty(); });
            waiting = false;
            batch.swap(queue);
        }
        while (!batch.empty()) {
            Message msg = std::move(batch.front());
            batch.pop_front();
            if (!msg)
                return;
            ++handled;
            dispatch(std::move(msg));
        }
    }
}
