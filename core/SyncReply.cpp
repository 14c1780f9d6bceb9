/*
 * Lets one thread block, for a bounded time, until another thread answers, over a State that both
 * sides share. Being answered and being abandoned exclude each other, because both are decided
 * under the state's mutex, and either one wakes the waiter. A time-out leaves the State unchanged,
 * so an answer can still arrive afterwards and be fetched by another wait.
 */
#include "core/SyncReply.h"

#include <algorithm>

namespace syncreply_detail {
Responder::~Responder()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->answered) {
        state->abandoned = true;
        state->cond.notify_all();
    }
}
}

namespace {
// Only the first answer counts, and none after the waiter gave up.
template <typename Fill>
void answerOnce(syncreply_detail::State& state, Fill fill)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.answered || state.abandoned)
        return;
    fill(state);
    state.answered = true;
    state.cond.notify_all();
}
}  // namespace

void ReplyHandle::answer(const wxString& text) const
{
    if (responder_)
        answerOnce(*responder_->state, [&](syncreply_detail::State& state) { state.text = text; });
}

void ReplyHandle::answerUtf8(std::string utf8) const
{
    if (!responder_)
        return;
    answerOnce(*responder_->state, [&](syncreply_detail::State& state) {
        state.utf8 = std::move(utf8);
        state.isUtf8 = true;
    });
}

ReplyWaiter::ReplyWaiter() : state_(std::make_shared<syncreply_detail::State>()) {}

ReplyHandle ReplyWaiter::handle()
{
    auto responder = std::make_shared<syncreply_detail::Responder>(state_);
    // Only a weak reference is kept: a strong one would hold the Responder alive after the last
    // handle is gone, and the waiter would sit out its whole time-out.
    responder_ = responder;
    return ReplyHandle(responder);
}

ReplyWaiter::Result ReplyWaiter::wait(std::chrono::milliseconds timeout, wxString& text)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate is tested before sleeping too, so an answer given before this call is not
    // missed.
    state_->cond.wait_for(lock, timeout, [this] { return state_->answered || state_->abandoned; });
    if (state_->answered) {
        text = state_->isUtf8 ? wxString::FromUTF8(state_->utf8.data(), state_->utf8.size()) : state_->text;
        return Result::Answered;
    }
    return state_->abandoned ? Result::Abandoned : Result::TimedOut;
}

ReplyWaiter::Result ReplyWaiter::wait(std::chrono::milliseconds timeout, ReplyContent& content)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait_for(lock, timeout, [this] { return state_->answered || state_->abandoned; });
    if (state_->answered) {
        content.isUtf8 = state_->isUtf8;
        if (state_->isUtf8)
            content.utf8 = std::move(state_->utf8);
        else
            content.text = state_->text;
        return Result::Answered;
    }
    return state_->abandoned ? Result::Abandoned : Result::TimedOut;
}

void ReplyWaiter::wipe()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The characters are overwritten before clear(), which may leave them in memory. The answered
    // flag stays set, so a later wait returns Answered with an empty text.
    for (auto it = state_->text.begin(); it != state_->text.end(); ++it)
        *it = wxUniChar(0);
    state_->text.clear();
    std::fill(state_->utf8.begin(), state_->utf8.end(), '\0');
    state_->utf8.clear();
}
