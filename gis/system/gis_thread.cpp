/*
 * Runs an owned delegate on a thread and frees it once joined.
 */
#include "gis/system/gis_thread.h"

namespace Mirelon::System {

void ThreadEntry(delegate_t& body)
{
    body.invoke();
}

void Thread::Start(std::unique_ptr<delegate_t> body)
{
    // Assigning over a joinable std::thread would call std::terminate.
    Join();
    body_ = std::move(body);
    if (!body_)
        return;
    delegate_t* const running = body_.get();
    try {
        thread_ = std::thread([running] { ThreadEntry(*running); });
    } catch (...) {
        // No thread started, so none reads the body.
        body_.reset();
        throw;
    }
}

void Thread::Join()
{
    if (thread_.joinable())
        thread_.join();
    body_.reset();
}

}  // namespace Mirelon::System
