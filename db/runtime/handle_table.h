// 32-bit handles for server objects that cross the request channel (sessions, transactions,
// cursors, blob streams). A reply carries the handle, never the object's address; the server
// looks the handle up again and gets null for a handle it never gave or already dropped.
#pragma once

#include "core/lock.h"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvd {

class handle_table_t {
public:
    handle_table_t() = default;
    handle_table_t(const handle_table_t&) = delete;
    handle_table_t& operator=(const handle_table_t&) = delete;

    // A new handle (never 0) for the object; handles are not reused while the table holds them.
    std::uint32_t insert(void* object);
    // The object of a handle, or null.
    void* find(std::uint32_t handle) const;
    // Forgets a handle; returns its object, or null when the table does not hold it.
    void* remove(std::uint32_t handle);
    std::size_t size() const;
    // Empties the table; returns every (handle, object) it held, for closing them.
    std::vector<std::pair<std::uint32_t, void*>> take_all();

private:
    mutable ravel::lock_t lock_;
    std::unordered_map<std::uint32_t, void*> objects_;  // guarded by lock_
    std::uint32_t last_ = 0;                             // guarded by lock_
};

}  // namespace kvd
