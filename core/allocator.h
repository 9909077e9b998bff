// Allocator families of the core library.
//
// Value allocators: the shared representations of str_t and blob_t allocate their records and
// buffers through a ValueAllocator. Until one is installed as a type's default, those
// representations use the global allocation functions.
//
// Parent and child allocators: a GeneralAllocator owns the memory and keeps a registry of the
// ChildAllocator objects bound to it; a child forwards its requests to its parent, and the parent
// can ask every registered child to give cached memory back (notify_children).
//
// Lifetime rule of general allocators derived from BaseGeneralAllocator: they live on the heap
// and delete themselves when their last registered child unregisters. The process-wide
// CRTGeneralAllocator holds one registration of its own for the life of the process, so it
// never ends and any thread may bind a child to it at any time, exit included.
#pragma once

#include "core/lock.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace ravel {

class ValueAllocator {
public:
    virtual void* allocate(uint32_t size) = 0;
    virtual void free(void* block) = 0;
    virtual ~ValueAllocator() = default;
};

// Allocation of value representations: through the allocator, or the global allocation
// functions when it is null. Null for a size above UINT32_MAX or when allocation fails.
void* value_allocate(ValueAllocator* allocator, size_t size);
void value_free(ValueAllocator* allocator, void* block);

// A representation record (str_rep_t, blob_rep_t) built in memory from allocator, which it
// remembers in its `allocator` field; null when allocation fails.
template <class Rep>
Rep* new_value_rep(ValueAllocator* allocator) {
    void* block = value_allocate(allocator, sizeof(Rep));
    if (!block)
        return nullptr;
    Rep* rep = new (block) Rep;
    rep->allocator = allocator;
    return rep;
}

// Ends a record made by new_value_rep (its buffers are the caller's to free first).
template <class Rep>
void delete_value_rep(Rep* rep) {
    ValueAllocator* allocator = rep->allocator;
    rep->~Rep();
    value_free(allocator, rep);
}

class GeneralAllocator;

class ChildAllocator {
public:
    // Registers with the parent when it is not null.
    explicit ChildAllocator(GeneralAllocator* parent);
    ChildAllocator(const ChildAllocator&) = delete;
    ChildAllocator& operator=(const ChildAllocator&) = delete;
    // Unregisters from the parent, which may end the parent's life.
    virtual ~ChildAllocator();

    virtual void* allocate(size_t size) = 0;
    virtual void free(void* block) = 0;
    // A request to give back cached memory; the parent always passes level 0. Returns 0.
    virtual int32_t notify(int32_t level) = 0;
    // Bytes held in caches that notify could release.
    virtual int32_t cached_size() = 0;

    GeneralAllocator* parent() const { return parent_; }

protected:
    GeneralAllocator* parent_;
};

// A child without caches that forwards everything to its parent; without a parent it allocates
// nothing (null) and frees nothing.
class BasicChildAllocator : public ChildAllocator {
public:
    explicit BasicChildAllocator(GeneralAllocator* parent) : ChildAllocator(parent) {}

    void* allocate(size_t size) override;
    void free(void* block) override;
    int32_t notify(int32_t level) override;
    int32_t cached_size() override;
};

class GeneralAllocator {
public:
    GeneralAllocator() = default;
    GeneralAllocator(const GeneralAllocator&) = delete;
    GeneralAllocator& operator=(const GeneralAllocator&) = delete;
    virtual ~GeneralAllocator() = default;

    virtual void register_child(ChildAllocator* child) = 0;
    virtual void unregister_child(ChildAllocator* child) = 0;
    virtual void* allocate(ChildAllocator* child, size_t size) = 0;
    virtual void free(ChildAllocator* child, void* block) = 0;
    virtual void notify_children() = 0;
};

// The registry of children. Every child is registered (the registry has no fixed limit), so
// every child receives notify and the allocator cannot end its life while a child still refers
// to it. Instances must be heap-allocated: the last unregister_child deletes the object.
class BaseGeneralAllocator : public GeneralAllocator {
public:
    void register_child(ChildAllocator* child) override;
    // Keeps the order of the remaining children; a child not registered is ignored. When the
    // registry becomes empty, this allocator is destroyed.
    void unregister_child(ChildAllocator* child) override;
    // Calls notify(0) on every registered child in registration order, holding the lock.
    void notify_children() override;

    // Number of registered children.
    size_t child_count();

protected:
    BaseGeneralAllocator() = default;

private:
    lock_t lock_;
    std::vector<ChildAllocator*> children_;  // guarded by lock_
};

// General allocator over the C runtime heap; the requesting child is ignored. Its allocate and
// free take no lock (the heap is thread-safe).
class CRTGeneralAllocator : public BaseGeneralAllocator {
public:
    CRTGeneralAllocator() = default;

    // Null for size 0 or when the heap fails.
    void* allocate(ChildAllocator* child, size_t size) override;
    void free(ChildAllocator* child, void* block) override;
};

// The process-wide CRTGeneralAllocator, built on first use and never destroyed (it keeps a
// registration of its own, which also shows in its child count and receives notify). The same
// object on every call, from any thread.
GeneralAllocator* GetCRTGeneralAllocator();

// The process-wide BasicChildAllocator over GetCRTGeneralAllocator(), built on first use and
// destroyed at exit (a function-local static). Containers that use container_allocator without
// naming a child draw from it.
ChildAllocator* default_child_allocator();

// Standard-container allocator drawing from a ChildAllocator.
template <class T>
class container_allocator {
public:
    using value_type = T;

    container_allocator() noexcept : child_(default_child_allocator()) {}
    explicit container_allocator(ChildAllocator* child) noexcept : child_(child) {}
    template <class U>
    container_allocator(const container_allocator<U>& other) noexcept : child_(other.child()) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        // The heap answers a zero-byte request with null, so ask for at least one byte.
        const size_t bytes = n == 0 ? 1 : n * sizeof(T);
        void* block = child_ ? child_->allocate(bytes) : nullptr;
        if (!block)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) noexcept {
        if (child_)
            child_->free(block);
    }

    ChildAllocator* child() const noexcept { return child_; }

    template <class U>
    bool operator==(const container_allocator<U>& other) const noexcept {
        return child_ == other.child();
    }

private:
    ChildAllocator* child_;
};

// The value allocator the program installs as the default of str_t and blob_t: it forwards to a
// BasicChildAllocator member bound to the process-wide CRTGeneralAllocator.
class DefaultValueAllocator : public ValueAllocator {
public:
    DefaultValueAllocator() : child_(GetCRTGeneralAllocator()) {}

    void* allocate(uint32_t size) override { return child_.allocate(size); }
    void free(void* block) override { child_.free(block); }

private:
    BasicChildAllocator child_;
};

// Builds (on the first call) the two process-wide DefaultValueAllocator objects and installs the
// first as the default of str_t and the second as the default of blob_t; later calls install the
// same two again. The program's start-up calls it once, explicitly, before it builds strings.
// The two objects are never destroyed: strings and byte buffers in static storage may release
// their representations through them during exit, after any exit-time destructor has run.
void install_default_value_allocators();

}  // namespace ravel
