// Worker threads of the GIS engine and of the code above it (map view loaders and renderers,
// GPS readers, the overview): a thread runs one owned no-argument delegate as its body.
#pragma once

#include "gis/system/delegate.h"

#include <memory>
#include <thread>

namespace Mirelon::System {

// Runs the body on the calling thread; the start routine of every Thread.
void ThreadEntry(delegate_t& body);

class Thread {
public:
    Thread() = default;
    // Starts a thread that runs the body.
    explicit Thread(std::unique_ptr<delegate_t> body) { Start(std::move(body)); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread still running is joined, never left behind.
    ~Thread() { Join(); }

    // Starts a thread that runs the body; a thread started earlier is joined first. Throws
    // std::system_error when the system cannot start a thread.
    void Start(std::unique_ptr<delegate_t> body);

    // Waits without time limit until the thread's body has returned, then frees the body.
    // Nothing happens when no thread runs.
    void Join();

    bool Running() const { return thread_.joinable(); }
    // The identifier of the running thread; a default id when none runs.
    std::thread::id Id() const { return thread_.get_id(); }

private:
    std::thread thread_;
    std::unique_ptr<delegate_t> body_;  // read by the thread until Join
};

}  // namespace Mirelon::System
