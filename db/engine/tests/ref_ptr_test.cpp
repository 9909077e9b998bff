/*
 * Checks the reference counting of ref_ptr_t with an object that records its references and its
 * destruction in variables of the test. Copying must add a reference, moving must hand it over,
 * leaving the scope must release it, and detach must pass it to the caller.
 */
#include "db/engine/ref_ptr.h"

#include <gtest/gtest.h>

namespace {

// Keeps its count in the test's own variable, so the test can read it after the object is gone.
class counted_t final : public kvd::IRefCnt {
public:
    counted_t(int& references, int& destroyed) : references_(references), destroyed_(destroyed)
    {
        references_ = 1;
    }
    std::int32_t AddRef() override { return ++references_; }
    std::int32_t Release() override
    {
        // The count is taken into a local because the members may not be touched once the object
        // has deleted itself.
        const std::int32_t left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    ~counted_t() override { ++destroyed_; }
    int& references_;
    int& destroyed_;
};

TEST(RefPtr, ReleasesTheHeldReferenceOnce)
{
    int references = 0;
    int destroyed = 0;
    {
        kvd::ref_ptr_t<counted_t> held(new counted_t(references, destroyed));  // adopts the first reference
        {
            kvd::ref_ptr_t<counted_t> copy = held;
            EXPECT_EQ(references, 2);
        }
        EXPECT_EQ(references, 1);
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
    int references = 0;
    int destroyed = 0;
    counted_t* raw;
    {
        kvd::ref_ptr_t<counted_t> held(new counted_t(references, destroyed));
        raw = held.detach();
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(references, 1);
    // The end of the scope released nothing, so the raw pointer carries the last reference and
    // must give it up by hand.
    raw->Release();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
