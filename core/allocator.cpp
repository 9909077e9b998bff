#include "core/allocator.h"

#include "core/blob.h"
#include "core/str.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ravel {

void* value_allocate(ValueAllocator* allocator, size_t size) {
    if (size > UINT32_MAX)
        return nullptr;
    if (allocator)
        return allocator->allocate(static_cast<uint32_t>(size));
    return ::operator new(size, std::nothrow);
}

void value_free(ValueAllocator* allocator, void* block) {
    if (!block)
        return;
    if (allocator)
        allocator->free(block);
    else
        ::operator delete(block);
}

ChildAllocator::ChildAllocator(GeneralAllocator* parent) : parent_(parent) {
    if (parent_)
        parent_->register_child(this);
}

ChildAllocator::~ChildAllocator() {
    if (parent_)
        parent_->unregister_child(this);
}

void* BasicChildAllocator::allocate(size_t size) {
    return parent_ ? parent_->allocate(this, size) : nullptr;
}

void BasicChildAllocator::free(void* block) {
    if (parent_)
        parent_->free(this, block);
}

int32_t BasicChildAllocator::notify(int32_t) { return 0; }

int32_t BasicChildAllocator::cached_size() { return 0; }

void BaseGeneralAllocator::register_child(ChildAllocator* child) {
    scoped_lock_t guard(lock_);
    children_.push_back(child);
}

void BaseGeneralAllocator::unregister_child(ChildAllocator* child) {
    bool now_empty = false;
    {
        scoped_lock_t guard(lock_);
        auto it = std::find(children_.begin(), children_.end(), child);
        if (it == children_.end())
            return;
        children_.erase(it);
        now_empty = children_.empty();
    }
    // The lock is released before the object (and the lock with it) is destroyed.
    if (now_empty)
        delete this;
}

void BaseGeneralAllocator::notify_children() {
    scoped_lock_t guard(lock_);
    for (ChildAllocator* child : children_)
        child->notify(0);
}

size_t BaseGeneralAllocator::child_count() {
    scoped_lock_t guard(lock_);
    return children_.size();
}

void* CRTGeneralAllocator::allocate(ChildAllocator*, size_t size) {
    return size == 0 ? nullptr : std::malloc(size);
}

void CRTGeneralAllocator::free(ChildAllocator*, void* block) {
    if (block)
        std::free(block);
}

namespace {

// The process-wide CRTGeneralAllocator together with a registration of its own that is never
// given up. Its registry therefore never empties and it never deletes itself: a thread may take
// it and bind a child while another thread ends what was its last child, and children may still
// be bound to it late during exit. Neither object is ever destroyed.
struct process_wide_crt_t {
    CRTGeneralAllocator* allocator;
    ChildAllocator* lifetime_registration;
};

// Leaves nothing behind when the heap runs out part way; the next call tries again.
process_wide_crt_t make_process_wide_crt() {
    auto allocator = std::make_unique<CRTGeneralAllocator>();
    auto registration = std::make_unique<BasicChildAllocator>(allocator.get());
    return {allocator.release(), registration.release()};
}

}  // namespace

GeneralAllocator* GetCRTGeneralAllocator() {
    static const process_wide_crt_t crt = make_process_wide_crt();
    return crt.allocator;
}

ChildAllocator* default_child_allocator() {
    static BasicChildAllocator child(GetCRTGeneralAllocator());
    return &child;
}

void install_default_value_allocators() {
    static DefaultValueAllocator* const for_strings = new DefaultValueAllocator;
    static DefaultValueAllocator* const for_blobs = new DefaultValueAllocator;
    str_t::set_default_allocator(for_strings);
    blob_t::set_default_allocator(for_blobs);
}

}  // namespace ravel
