/*
 * Holds a byte buffer whose copies share one reference-counted record until one of them has to
 * change it. Writers pass through make_private, which gives the blob a record of its own, and
 * grow_rep then makes room in it. The record's shareable flag is cleared while a raw pointer from
 * get_buffer may be in use, and copies made in that time duplicate the bytes. Allocation failures
 * come back as null or false rather than as exceptions.
 */
#include "core/blob.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ravel {

namespace {

std::atomic<ValueAllocator*>& default_blob_allocator() {
    static std::atomic<ValueAllocator*> allocator{nullptr};
    return allocator;
}

blob_rep_t* new_rep(ValueAllocator* allocator) { return new_value_rep<blob_rep_t>(allocator); }

// Drops one reference; the last frees the bytes and the record.
void release_rep(blob_rep_t* rep) {
    // fetch_sub returns the count before the decrement, so 1 marks the last owner. The
    // acquire-release order makes the other owners' earlier accesses visible before the memory is
    // freed.
    if (!rep || rep->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The bytes go first, because both the pointer and its allocator are read from the record.
    value_free(rep->allocator, rep->data);
    delete_value_rep(rep);
}

// Makes room for n bytes, keeping the bytes in use; exact, never shrinks.
bool grow_rep(blob_rep_t* rep, size_t n) {
    if (rep->capacity >= n)
        return true;
    // The old block is kept until the new one exists, so a failure leaves the record unchanged.
    // value_allocate refuses sizes above UINT32_MAX, so the later cast of n loses nothing.
    auto* data = static_cast<uint8_t*>(value_allocate(rep->allocator, n));
    if (!data)
        return false;
    if (rep->size)
        std::memcpy(data, rep->data, rep->size);
    value_free(rep->allocator, rep->data);
    rep->data = data;
    rep->capacity = static_cast<uint32_t>(n);
    // The bytes have moved, so a pointer handed out earlier no longer refers to this record's
    // data.
    rep->shareable = 1;
    return true;
}

// A new representation holding an exact copy of count bytes; null on failure.
blob_rep_t* copy_rep(const uint8_t* bytes, size_t count, ValueAllocator* allocator) {
    blob_rep_t* rep = new_rep(allocator);
    if (!rep)
        return nullptr;
    if (count) {
        if (!grow_rep(rep, count)) {
            release_rep(rep);
            return nullptr;
        }
        std::memcpy(rep->data, bytes, count);
        rep->size = static_cast<uint32_t>(count);
    }
    return rep;
}

}  // namespace

void blob_t::set_default_allocator(ValueAllocator* allocator) {
    default_blob_allocator().store(allocator);
}

ValueAllocator* blob_t::default_allocator() { return default_blob_allocator().load(); }

// The default is read once here; installing another later does not affect this blob.
blob_t::blob_t(ValueAllocator* allocator)
    : allocator_(allocator ? allocator : default_allocator()) {}

blob_t::blob_t(const void* bytes, size_t count, ValueAllocator* allocator) : blob_t(allocator) {
    // Null bytes, a zero count or a count above max_size leave the blob without a record.
    if (bytes && count && count <= max_size)
        rep_ = copy_rep(static_cast<const uint8_t*>(bytes), count, allocator_);
}

blob_t::blob_t(size_t count, ValueAllocator* allocator) : blob_t(allocator) { resize(count); }

blob_t::blob_t(const blob_t& other) : allocator_(other.allocator_) { assign_from(other); }

blob_t::blob_t(blob_t&& other) noexcept
    : rep_(std::exchange(other.rep_, nullptr)), allocator_(other.allocator_) {}

blob_t::~blob_t() { release(); }

blob_t& blob_t::operator=(const blob_t& other) {
    if (this == &other)
        return *this;
    // Both already share this record. An unshareable one goes on to be copied.
    if (rep_ && rep_ == other.rep_ && rep_->shareable)
        return *this;
    // Take the source's reference first, so that releasing ours cannot free what we copy.
    blob_t copy(other);
    return *this = std::move(copy);
}

blob_t& blob_t::operator=(blob_t&& other) noexcept {
    if (this != &other) {
        release();
        rep_ = std::exchange(other.rep_, nullptr);
        // The allocator changes only along with a record; moving from a blob without one keeps the
        // present allocator.
        if (rep_)
            allocator_ = other.allocator_;
    }
    return *this;
}

void blob_t::assign_from(const blob_t& other) {
    if (!other.rep_)
        return;
    if (other.rep_->shareable) {
        other.rep_->refcount.fetch_add(1, std::memory_order_relaxed);
        rep_ = other.rep_;
    } else {
        // Someone may still write through the raw pointer, so the bytes are duplicated instead of
        // shared.
        rep_ = copy_rep(other.rep_->data, other.rep_->size, other.allocator_);
    }
}

void blob_t::release() {
    release_rep(rep_);
    rep_ = nullptr;
}

bool blob_t::make_private() {
    if (!rep_) {
        rep_ = new_rep(allocator_);
        return rep_ != nullptr;
    }
    // A count of 1 means this blob is the sole owner and can write in place.
    if (rep_->refcount.load(std::memory_order_acquire) == 1)
        return true;
    blob_rep_t* copy = copy_rep(rep_->data, rep_->size, allocator_);
    if (!copy)
        return false;
    release_rep(rep_);
    rep_ = copy;
    return true;
}

int blob_t::compare(const void* bytes, size_t count) const {
    if (!bytes)
        return empty() ? 0 : 1;
    if (empty())
        return -1;
    // The shared prefix decides first, then the length: {1, 2} against {1, 2, 3} has 2 equal
    // bytes, and 2 < 3 gives -1.
    const size_t common = std::min<size_t>(rep_->size, count);
    const int order = std::memcmp(rep_->data, bytes, common);  // compares unsigned bytes
    if (order != 0)
        return order > 0 ? 1 : -1;
    if (rep_->size == count)
        return 0;
    return rep_->size < count ? -1 : 1;
}

bool blob_t::operator==(const blob_t& other) const {
    if (other.empty())
        return empty();
    return compare(other.rep_->data, other.rep_->size) == 0;
}

bool blob_t::operator<(const blob_t& other) const {
    if (other.empty())
        return false;
    return compare(other.rep_->data, other.rep_->size) < 0;
}

void blob_t::clear(bool release_storage) {
    if (!rep_)
        return;
    // Setting the size in a shared record would empty the other owners too, so only a sole owner
    // keeps its storage for reuse.
    if (release_storage || rep_->refcount.load(std::memory_order_acquire) != 1)
        release();
    else
        rep_->size = 0;
}

void blob_t::unshare() {
    if (rep_)
        make_private();
}

bool blob_t::resize(size_t count) {
    if (count > max_size)
        return false;
    if (count == 0 && !rep_)
        return true;
    // Read before make_private, which may replace the record and its flag with it.
    const bool was_shareable = rep_ ? rep_->shareable != 0 : false;
    if (!make_private() || !grow_rep(rep_, count))
        return false;
    rep_->size = static_cast<uint32_t>(count);
    if (was_shareable)
        rep_->shareable = 1;
    return true;
}

uint8_t* blob_t::get_buffer() {
    if (!make_private())
        return nullptr;
    // Set after make_private, so the mark falls on this blob's own record and not on one that
    // others share.
    rep_->shareable = 0;
    return rep_->data;
}

uint8_t* blob_t::get_buffer(size_t offset) {
    uint8_t* data = get_buffer();
    return data ? data + offset : nullptr;
}

void blob_t::release_buffer() {
    if (rep_ && make_private())
        rep_->shareable = 1;
}

}  // namespace ravel
