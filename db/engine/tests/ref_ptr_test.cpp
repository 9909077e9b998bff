#include "db/engine/ref_ptr.h"

#include <gtest/gtest.h>

namespace {

class counted_t final : public kvd::IRefCnt {
public:
    explicit counted_t(int& destroyed) : destroyed_(destroyed) {}
    std::int32_t AddRef() override { return ++count_; }
    std::int32_t Release() override
    {
        const std::int32_t left = --count_;
        if (left == 0)
            delete this;
        return left;
    }
    std::int32_t count() const { return count_; }

private:
    ~counted_t() override { ++destroyed_; }
    std::int32_t count_ = 1;
    int& destroyed_;
};

TEST(RefPtr, ReleasesTheHeldReferenceOnce)
{
    int destroyed = 0;
    {
        kvd::ref_ptr_t<counted_t> held(new counted_t(destroyed));  // adopts the first reference
        {
            kvd::ref_ptr_t<counted_t> copy = held;
            EXPECT_EQ(held->count(), 2);
        }
        EXPECT_EQ(held->count(), 1);
        kvd::ref_ptr_t<counted_t> moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);

    kvd::ref_ptr_t<counted_t> empty;  // null: nothing to release
    empty.reset();
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(RefPtr, DetachKeepsTheReference)
{
    int destroyed = 0;
    counted_t* raw;
    {
        kvd::ref_ptr_t<counted_t> held(new counted_t(destroyed));
        raw = held.detach();
    }
    EXPECT_EQ(destroyed, 0);
    raw->Release();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
