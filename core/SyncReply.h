#pragma once
// Post-and-wait between a worker thread and the main thread.
//
// The waiter keeps a ReplyWaiter and puts its ReplyHandle into the payload it posts. The
// handle's shared state lives on the heap, so an answer can never land in a dead stack
// frame; when the last copy of the handle goes away unanswered (the event was dropped
// because nobody handles it any more, or the handler forgot it) the waiter is released at
// once as "abandoned"; and every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <wx/string.h>

namespace syncreply_detail {
struct State {
    std::mutex mutex;
    std::condition_variable cond;
    bool answered = false;
    bool abandoned = false;
    wxString text;
    // Set instead of text by an answer given as UTF-8 bytes.
    std::string utf8;
    bool isUtf8 = false;
};
struct Responder {
    explicit Responder(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Responder();
    std::shared_ptr<State> state;
};
}

class ReplyHandle {
public:
    ReplyHandle() = default;
    // Stores the answer and wakes the waiter; only the first answer counts.
    void answer(const wxString& text) const;
    // The same for an answer already in the UTF-8 form it is sent in (megabytes of it,
    // taken over without a copy or a conversion to text and back).
    void answerUtf8(std::string utf8) const;
    bool valid() const { return static_cast<bool>(responder_); }

private:
    friend class ReplyWaiter;
    explicit ReplyHandle(std::shared_ptr<syncreply_detail::Responder> r) : responder_(std::move(r)) {}
    std::shared_ptr<syncreply_detail::Responder> responder_;
};

// An answer as it was given: text, or UTF-8 bytes.
struct ReplyContent {
    wxString text;
    std::string utf8;
    bool isUtf8 = false;
};

class ReplyWaiter {
public:
    enum class Result { Answered, Abandoned, TimedOut };

    ReplyWaiter();
    // The handle to put into the posted payload; call once.
    ReplyHandle handle();
    // Waits until answered, abandoned or the time-out passes; the text is set when answered.
    Result wait(std::chrono::milliseconds timeout, wxString& text);
    // The same, the answer in the form it was given; bytes are moved out, so a later wait
    // finds them gone.
    Result wait(std::chrono::milliseconds timeout, ReplyContent& content);
    // Overwrites the answer kept for later waits (for an answer that is a secret).
    void wipe();

private:
    std::shared_ptr<syncreply_detail::State> state_;
    std::weak_ptr<syncreply_detail::Responder> responder_;
};
