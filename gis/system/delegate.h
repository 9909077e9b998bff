// Delegates: a member function bound to its owner object, called later through an interface
// that does not name the owner's class. Subscribers create one, hand it to an event list
// (event.h), and the list owns it from then on; timers and worker threads keep one as their
// body.
//
// Two delegates are equal when they bind the same owner and the same member function, whatever
// their implementation class: removal from an event list finds a subscription through a fresh
// probe delegate built the same way as the one that was added.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace Mirelon {

namespace detail {

// What makes a delegate equal to another: the owner's address and the bytes of the
// member-function pointer. Member-function pointers of different classes or signatures cannot
// be compared by ==, so the comparison is over their representation.
struct delegate_identity_t {
    const void* owner = nullptr;
    const unsigned char* method = nullptr;
    std::size_t method_size = 0;

    bool operator==(const delegate_identity_t& other) const
    {
        return owner == other.owner && method_size == other.method_size &&
               std::memcmp(method, other.method, method_size) == 0;
    }
};

// Common part of the four delegate interfaces.
class delegate_base_t {
public:
    virtual ~delegate_base_t() = default;

    // True when `other` binds the same owner and member function; the kind of the other
    // delegate (its argument count or implementation class) is not compared.
    bool equals(const delegate_base_t& other) const { return identity() == other.identity(); }

    virtual delegate_identity_t identity() const = 0;
};

// Storage of the owner and the member function shared by every implementation.
template <class Owner, class Method>
class bound_member_t {
public:
    bound_member_t(Owner* owner, Method method) : owner_(owner), method_(method) {}

protected:
    delegate_identity_t bound_identity() const
    {
        return {owner_, reinterpret_cast<const unsigned char*>(&method_), sizeof(method_)};
    }

    Owner* owner_;
    Method method_;
};

}  // namespace detail

// No argument.
class delegate_t : public detail::delegate_base_t {
public:
    virtual void invoke() = 0;
};

template <class A1>
class delegate1_t : public detail::delegate_base_t {
public:
    virtual void invoke(A1 a1) = 0;
};

template <class A1, class A2>
class delegate2_t : public detail::delegate_base_t {
public:
    virtual void invoke(A1 a1, A2 a2) = 0;
};

template <class A1, class A2, class A3>
class delegate3_t : public detail::delegate_base_t {
public:
    virtual void invoke(A1 a1, A2 a2, A3 a3) = 0;
};

// Implementations: `Owner` is the class whose member is called; the member's result, if any,
// is discarded by the interfaces above (events ignore results).
template <class Owner, class R = void>
class delegateimpl_t : public delegate_t, detail::bound_member_t<Owner, R (Owner::*)()> {
    using base_t = detail::bound_member_t<Owner, R (Owner::*)()>;

public:
    delegateimpl_t(Owner* owner, R (Owner::*method)()) : base_t(owner, method) {}
    void invoke() override { (this->owner_->*this->method_)(); }
    detail::delegate_identity_t identity() const override { return this->bound_identity(); }
};

template <class Owner, class A1, class R = void>
class delegateimpl1_t : public delegate1_t<A1>, detail::bound_member_t<Owner, R (Owner::*)(A1)> {
    using base_t = detail::bound_member_t<Owner, R (Owner::*)(A1)>;

public:
    delegateimpl1_t(Owner* owner, R (Owner::*method)(A1)) : base_t(owner, method) {}
    void invoke(A1 a1) override { (this->owner_->*this->method_)(a1); }
    detail::delegate_identity_t identity() const override { return this->bound_identity(); }
};

template <class Owner, class A1, class A2, class R = void>
class delegateimpl2_t : public delegate2_t<A1, A2>,
                        detail::bound_member_t<Owner, R (Owner::*)(A1, A2)> {
    using base_t = detail::bound_member_t<Owner, R (Owner::*)(A1, A2)>;

public:
    delegateimpl2_t(Owner* owner, R (Owner::*method)(A1, A2)) : base_t(owner, method) {}
    void invoke(A1 a1, A2 a2) override { (this->owner_->*this->method_)(a1, a2); }
    detail::delegate_identity_t identity() const override { return this->bound_identity(); }
};

template <class Owner, class A1, class A2, class A3, class R = void>
class delegateimpl3_t : public delegate3_t<A1, A2, A3>,
                        detail::bound_member_t<Owner, R (Owner::*)(A1, A2, A3)> {
    using base_t = detail::bound_member_t<Owner, R (Owner::*)(A1, A2, A3)>;

public:
    delegateimpl3_t(Owner* owner, R (Owner::*method)(A1, A2, A3)) : base_t(owner, method) {}
    void invoke(A1 a1, A2 a2, A3 a3) override { (this->owner_->*this->method_)(a1, a2, a3); }
    detail::delegate_identity_t identity() const override { return this->bound_identity(); }
};

// Builds the delegate of the right arity for a member function, owned by the caller until it
// is handed to an event list or a thread:
//   events.Add(MakeDelegate(this, &MapWindow::OnInvalidate));
template <class Owner, class R>
std::unique_ptr<delegate_t> MakeDelegate(Owner* owner, R (Owner::*method)())
{
    return std::make_unique<delegateimpl_t<Owner, R>>(owner, method);
}

template <class Owner, class A1, class R>
std::unique_ptr<delegate1_t<A1>> MakeDelegate(Owner* owner, R (Owner::*method)(A1))
{
    return std::make_unique<delegateimpl1_t<Owner, A1, R>>(owner, method);
}

template <class Owner, class A1, class A2, class R>
std::unique_ptr<delegate2_t<A1, A2>> MakeDelegate(Owner* owner, R (Owner::*method)(A1, A2))
{
    return std::make_unique<delegateimpl2_t<Owner, A1, A2, R>>(owner, method);
}

template <class Owner, class A1, class A2, class A3, class R>
std::unique_ptr<delegate3_t<A1, A2, A3>> MakeDelegate(Owner* owner,
                                                       R (Owner::*method)(A1, A2, A3))
{
    return std::make_unique<delegateimpl3_t<Owner, A1, A2, A3, R>>(owner, method);
}

}  // namespace Mirelon
