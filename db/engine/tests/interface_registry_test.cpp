/*
 * Exercises the registry that keeps named implementations of named interfaces as fixed-size
 * records. The tests walk a record through its life: declare the interface with a record size,
 * register an implementation, enable it, take copies or guarded blocks of it, give the blocks
 * back, remove the implementation and undeclare the interface. Refusals come back as -1, a null
 * pointer or false, and where a diagnostic is expected the test captures standard error around the
 * call. The fixture starts the resource table and the registry anew for each test, and its counter
 * is shared by the records through a pointer.
 */
#include "db/engine/interface_registry.h"

#include "db/engine/resources.h"
#include "db/runtime/wstr_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace kvd;

struct test_record_t {
    const void* ops;
    // Tells how a record was made: it keeps the registered number when copied bytewise and is 100
    // higher after copy_record.
    int value;
    int* releases;  // shared between copies
};

constexpr std::uint32_t record_size = sizeof(test_record_t);

// Adds 100 so that a record made through the callback can be told from a plain copy: a class value
// of 1 gives 101. The releases pointer is carried over unchanged, so class and copy count into the
// same int.
void copy_record(void* new_record, const void* class_record)
{
    test_record_t record = *static_cast<const test_record_t*>(class_record);
    record.value += 100;
    std::memcpy(new_record, &record, sizeof record);
}

// Writes through the record's pointer, so the counter must outlive every record that may still be
// released.
void release_record(void* record)
{
    ++*static_cast<test_record_t*>(record)->releases;
}

class InterfaceRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        // The registry's operations are looked up in the resource table, so the table starts first
        // and stops last.
        ASSERT_EQ(resources_start(), 0);
        ASSERT_EQ(itf_registry_start(), 0);
    }
    void TearDown() override
    {
        // Also drops whatever a test leaves declared, so tests need not undeclare "TEST"
        // themselves.
        itf_registry_stop();
        resources_stop();
    }

    // Declares "TEST" and registers the enabled class "cls".
    void declare_class()
    {
        // A fatal assertion here returns from this helper only; the calling test carries on.
        ASSERT_EQ(itf_declare(u"TEST", record_size), 0);
        // This record ends with the helper, yet tests later read its value of 1 from instances:
        // the registry works from its own copy.
        const test_record_t record{nullptr, 1, &releases_};
        ASSERT_EQ(itf_register_implementation(u"TEST", u"cls", &record, record_size, &copy_record, &release_record), 0);
        ASSERT_EQ(itf_enable_implementation(u"TEST", u"cls"), 0);
    }

    // Starts at 0 in each test, because the framework builds a new fixture object for each one.
    int releases_ = 0;
};

TEST_F(InterfaceRegistry, OffersItsOperationsAsResourcesTakingPlainWideTexts)
{
    // A plug-in knows these operations only as plain functions of zero-terminated wide texts.
    using instantiate_t = int (*)(const char16_t*, const char16_t*, const void*, std::uint32_t,
                                  void (*)(void*, const void*), void (*)(void*));
    using by_name_t = int (*)(const char16_t*, const char16_t*);
    // The table yields an untyped pointer, so the type cast to must match the function's real
    // signature exactly; the compiler cannot check it.
    const auto instantiate = reinterpret_cast<instantiate_t>(resource_find(u"InstantiateInterface"));
    const auto enable = reinterpret_cast<by_name_t>(resource_find(u"EnableInterfaceInstance"));
    const auto remove = reinterpret_cast<by_name_t>(resource_find(u"RemoveInterfaceInstance"));
    ASSERT_NE(instantiate, nullptr);
    ASSERT_NE(enable, nullptr);
    ASSERT_NE(remove, nullptr);

    ASSERT_EQ(itf_declare(u"TEST", record_size), 0);
    const test_record_t record{nullptr, 7, &releases_};
    EXPECT_EQ(instantiate(u"TEST", u"from_plugin", &record, record_size, &copy_record, &release_record), 0);
    test_record_t out{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_get_implementation(u"TEST", u"from_plugin", &out, record_size), -1);  // not enabled yet
    // Ends the capture and drops the text; the framework allows only one capture of a stream at a
    // time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(enable(u"TEST", u"from_plugin"), 0);
    // Success is reported as the number of bytes copied, not as 0.
    EXPECT_EQ(itf_get_implementation(u"TEST", u"from_plugin", &out, record_size), static_cast<int>(record_size));
    // 7 and not 107: taking a record does not go through copy_record, although it was registered
    // with one.
    EXPECT_EQ(out.value, 7);
    EXPECT_EQ(remove(u"TEST", u"from_plugin"), 0);
    // -1 stands for an unknown name, which keeps it apart from any real count of uses.
    EXPECT_EQ(itf_use_count(u"TEST", u"from_plugin"), -1);
    // Missing names are refused, not read.
    EXPECT_EQ(instantiate(nullptr, u"x", &record, record_size, nullptr, nullptr), -1);
    EXPECT_EQ(enable(u"TEST", nullptr), -1);
    EXPECT_EQ(remove(nullptr, u"x"), -1);
    EXPECT_EQ(itf_undeclare(u"TEST"), 0);
}

TEST_F(InterfaceRegistry, DeclareAndUndeclare)
{
    EXPECT_FALSE(itf_is_declared(u"TEST"));
    ASSERT_EQ(itf_declare(u"TEST", 16), 0);
    EXPECT_TRUE(itf_is_declared(u"TEST"));
    EXPECT_EQ(itf_instance_size(u"TEST"), 16u);
    EXPECT_EQ(itf_undeclare(u"TEST"), 0);
    EXPECT_FALSE(itf_is_declared(u"TEST"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_undeclare(u"TEST"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Attempt to undeclare unexistant interface:TEST"),
              std::string::npos);
}

TEST_F(InterfaceRegistry, UndeclareIsRefusedWhileImplementationsRemain)
{
    declare_class();
    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_undeclare(u"TEST"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Removing interface declaration which is not empty:TEST"),
              std::string::npos);
    ASSERT_EQ(itf_remove_implementation(u"TEST", u"cls"), 0);
    EXPECT_EQ(itf_undeclare(u"TEST"), 0);
}

TEST_F(InterfaceRegistry, RegistrationChecksSizeAndName)
{
    ASSERT_EQ(itf_declare(u"TEST", record_size), 0);
    const test_record_t record{nullptr, 1, &releases_};
    testing::internal::CaptureStderr();
    // The size must equal the declared one. With 8-byte pointers the record takes 8 + 4 + 4 of
    // padding + 8 = 24 bytes, so 23 is refused. The refusal leaves the name free, and the next
    // registration of "a" succeeds.
    EXPECT_EQ(itf_register_implementation(u"TEST", u"a", &record, record_size - 1, nullptr, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Incorrect interface instance size\n"), std::string::npos);
    EXPECT_EQ(itf_register_implementation(u"TEST", u"a", &record, record_size, nullptr, nullptr), 0);
    EXPECT_EQ(itf_register_implementation(u"TEST", u"a", &record, record_size, nullptr, nullptr), -1);
    EXPECT_EQ(itf_register_implementation(u"NONE", u"a", &record, record_size, nullptr, nullptr), -1);
    itf_remove_implementation(u"TEST", u"a");
}

TEST_F(InterfaceRegistry, DisabledImplementationIsNotHandedOut)
{
    ASSERT_EQ(itf_declare(u"TEST", record_size), 0);
    const test_record_t record{nullptr, 7, &releases_};
    ASSERT_EQ(itf_register_implementation(u"TEST", u"a", &record, record_size, nullptr, nullptr), 0);
    test_record_t out{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_get_implementation(u"TEST", u"a", &out, record_size), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Attempt to use disabled interface implementation:a"),
              std::string::npos);

    ASSERT_EQ(itf_enable_implementation(u"TEST", u"a"), 0);
    EXPECT_EQ(itf_get_implementation(u"TEST", u"a", &out, record_size), static_cast<int>(record_size));
    EXPECT_EQ(out.value, 7);

    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_get_implementation(u"TEST", u"a", &out, record_size - 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Incorrect interface instance size"), std::string::npos);
    EXPECT_EQ(itf_get_implementation(u"TEST", u"none", &out, record_size), -1);
    // An unknown interface is an error when enabling, while an unknown implementation of a known
    // interface is passed over with 0.
    EXPECT_EQ(itf_enable_implementation(u"NONE", u"a"), -1);
    EXPECT_EQ(itf_enable_implementation(u"TEST", u"none"), 0);  // ignored
    itf_remove_implementation(u"TEST", u"a");
}

TEST_F(InterfaceRegistry, InstanceBlockCarriesGuardsAroundTheRecord)
{
    declare_class();
    void* block = itf_alloc_instance(u"TEST", u"cls");
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(block);
    // The block pointer addresses the record, 8 bytes past the leading guard, so it is not the
    // start of the allocation and has to go back through itf_free_instance. A 24-byte record has
    // its guards at offsets -8 and 24.
    EXPECT_EQ(std::memcmp(bytes - 8, "itfbra[\0", 8), 0);
    EXPECT_EQ(std::memcmp(bytes + record_size, "]itfket\0", 8), 0);
    // Allocation only zeroes the record; the implementation's contents are not copied in by this
    // call.
    for (std::uint32_t i = 0; i < record_size; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // The allocation alone counts as a use, even though no record was taken.
    EXPECT_EQ(itf_use_count(u"TEST", u"cls"), 1);
    // Takes the pointer's address so that it can be nulled, which is what makes the repeated free
    // below a refusal.
    EXPECT_EQ(itf_free_instance(u"TEST", u"cls", &block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(itf_free_instance(u"TEST", u"cls", &block), -1);
    itf_remove_implementation(u"TEST", u"cls");
}

TEST_F(InterfaceRegistry, AllocationOnUnknownNames)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_alloc_instance(u"NONE", u"x"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such interface:NONE"), std::string::npos);
    ASSERT_EQ(itf_declare(u"TEST", 8), 0);
    // A second capture, so that the check for silence does not see the message of the first call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(itf_alloc_instance(u"TEST", u"x"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // silently
}

TEST_F(InterfaceRegistry, BusyImplementationIsRemovedOnlyAfterItsBlocksAreFreed)
{
    declare_class();
    itf_instance_t<test_record_t> first(u"TEST", u"cls");
    itf_instance_t<test_record_t> second(u"TEST", u"cls");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->value, 1);
    testing::internal::CaptureStderr();
    // The refusal leaves the implementation in place, so both holders can still give back their
    // blocks.
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"cls"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Attempt to remove busy interface instance:cls"),
              std::string::npos);
    // release answers with the uses that remain: two holders, then 1, then 0, and only then does
    // removal succeed.
    EXPECT_EQ(first.release(), 1);
    EXPECT_EQ(second.release(), 0);
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"cls"), 0);
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"cls"), -1);  // unknown: silently refused
}

TEST_F(InterfaceRegistry, InstantiateCopiesTheClassAndReleasesOnRemoval)
{
    declare_class();
    ASSERT_EQ(itf_instantiate(u"TEST", u"cls", u"inst"), 0);
    EXPECT_EQ(itf_instantiate(u"TEST", u"cls", u"inst"), -1);  // name taken
    ASSERT_EQ(itf_enable_implementation(u"TEST", u"inst"), 0);
    {
        // The inner scope gives the instance back before the removal below, which would be refused
        // while it is held.
        itf_instance_t<test_record_t> instance(u"TEST", u"inst");
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->value, 101);  // made by the class's copy callback
    }
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"inst"), 0);
    // Ending the handle and removing "inst" together ran release_record once.
    EXPECT_EQ(releases_, 1);
    // The class itself was registered without the release-on-removal flag.
    EXPECT_EQ(itf_remove_implementation(u"TEST", u"cls"), 0);
    EXPECT_EQ(releases_, 1);
}

TEST_F(InterfaceRegistry, InstantiateRefusesAClassWithoutCopyCallback)
{
    ASSERT_EQ(itf_declare(u"TEST", record_size), 0);
    const test_record_t record{nullptr, 1, &releases_};
    ASSERT_EQ(itf_register_implementation(u"TEST", u"plain", &record, record_size, nullptr, nullptr), 0);
    testing::internal::CaptureStderr();
    // Without a copy callback the registry refuses to make a new record from the class; an unknown
    // class gets the same -1.
    EXPECT_EQ(itf_instantiate(u"TEST", u"plain", u"x"), -1);
    EXPECT_EQ(itf_instantiate(u"TEST", u"missing", u"x"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Incorrect interface instance\n"), std::string::npos);
    EXPECT_EQ(itf_instantiate(u"NONE", u"plain", u"x"), -1);
    itf_remove_implementation(u"TEST", u"plain");
}

TEST_F(InterfaceRegistry, ArgumentsBelongToTheImplementation)
{
    declare_class();
    ASSERT_EQ(itf_set_argument(u"TEST", u"cls", u"path", u"/tmp/x.log"), 0);
    // Read before the implementation is removed, since the map belongs to it. An unknown
    // implementation yields a null pointer, not an empty map.
    const wstr_text_map_t* arguments = itf_arguments(u"TEST", u"cls");
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(std::u16string(arguments->find(u"path")), u"/tmp/x.log");
    EXPECT_EQ(itf_arguments(u"TEST", u"none"), nullptr);
    EXPECT_EQ(itf_set_argument(u"TEST", u"none", u"a", u"b"), -1);
    itf_remove_implementation(u"TEST", u"cls");
}

TEST_F(InterfaceRegistry, ForEachVisitsEveryImplementationWithACopy)
{
    declare_class();
    ASSERT_EQ(itf_instantiate(u"TEST", u"cls", u"inst"), 0);
    std::u16string seen;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // text through the last argument.
    ASSERT_EQ(itf_for_each_implementation(
                  u"TEST",
                  [](std::u16string_view name, void* record, void* argument) {
                      auto& text = *static_cast<std::u16string*>(argument);
                      text += name;
                      // Only the last digit is kept: 1 % 10 for the class and 101 % 10 for its
                      // copy both give '1', hence "cls1inst1".
                      text += static_cast<char16_t>(u'0' + static_cast<test_record_t*>(record)->value % 10);
                      static_cast<test_record_t*>(record)->value = -1;  // a copy: harmless
                  },
                  &seen),
              0);
    EXPECT_EQ(seen, u"cls1inst1");
    // The unknown interface is refused before the callback is needed, so a null one does no harm
    // here.
    EXPECT_EQ(itf_for_each_implementation(u"NONE", nullptr, nullptr), -1);
    itf_remove_implementation(u"TEST", u"inst");
    itf_remove_implementation(u"TEST", u"cls");
}

TEST_F(InterfaceRegistry, StoppingWithDeclarationsLeftReportsThem)
{
    declare_class();
    testing::internal::CaptureStderr();
    // Unlike itf_undeclare, stopping removes a declaration that still has implementations, and
    // reports it.
    itf_registry_stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Interfaces map is not empty"), std::string::npos);
    // This text has a space after the colon, which itf_undeclare's message lacks, so a search for
    // one does not match the other.
    EXPECT_NE(err.find("Removing interface declaration which is not empty: TEST"), std::string::npos);
    EXPECT_FALSE(itf_is_declared(u"TEST"));
    ASSERT_EQ(itf_registry_start(), 0);  // for TearDown
}

using InterfaceRegistryDeathTest = InterfaceRegistry;

TEST_F(InterfaceRegistryDeathTest, OverwrittenTrailingGuardEndsTheProcess)
{
    // In this style the child process runs the test again from its start, so it declares the class
    // for itself before reaching the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    declare_class();
    // Offset record_size is the first byte of the trailing guard, where 'X' replaces ']'. The free
    // finds the mismatch and exits with code 1.
    EXPECT_EXIT(
        {
            void* block = itf_alloc_instance(u"TEST", u"cls");
            static_cast<unsigned char*>(block)[record_size] = 'X';
            itf_free_instance(u"TEST", u"cls", &block);
        },
        testing::ExitedWithCode(1), "Corrupted interface chunk");
    // The block was allocated in the child only, so here the class has no uses and can be removed.
    itf_remove_implementation(u"TEST", u"cls");
}

}  // namespace
