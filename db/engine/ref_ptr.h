// Reference counting of engine interfaces: kvd::IRefCnt and the counted reference ref_ptr_t.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kvd {

// The base of every counted engine interface. A new object has count 1; Release destroys the
// object when the count reaches 0. Both return the new count.
class IRefCnt {
public:
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;

protected:
    virtual ~IRefCnt() = default;
};

// The counting every client object shares: count 1 when made, deleted when it reaches 0.
template <class Interface>
class counted_object_t : public Interface {
public:
    std::int32_t AddRef() override { return ++references_; }
    std::int32_t Release() override
    {
        const std::int32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~counted_object_t() override = default;

private:
    std::atomic<std::int32_t> references_{1};
};

// Holds one reference to an interface and releases it when destroyed (unless null). Taking a
// raw pointer adopts the reference the caller already owns; copying adds one.
template <class T>
class ref_ptr_t {
public:
    ref_ptr_t() = default;
    explicit ref_ptr_t(T* adopted) : object_(adopted) {}
    ref_ptr_t(const ref_ptr_t& other) : object_(other.object_)
    {
        if (object_ != nullptr)
            object_->AddRef();
    }
    ref_ptr_t(ref_ptr_t&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ~ref_ptr_t() { reset(); }

    ref_ptr_t& operator=(ref_ptr_t other) noexcept
    {
        std::swap(object_, other.object_);
        return *this;
    }

    // Releases the held reference and adopts `adopted`.
    void reset(T* adopted = nullptr)
    {
        T* old = std::exchange(object_, adopted);
        if (old != nullptr)
            old->Release();
    }
    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace kvd
