// The interface registry: named interfaces ("SERVER", "CLIENT", "LOG") declared with a fixed
// instance size, and their named implementations, each holding an instance record.
//
// An instance record is a trivially copyable struct whose first member points at its operations,
// so a byte copy of it is a working object; state shared between copies sits behind a pointer
// in the record. Users never hold the registry's record: they take an instance block and copy
// the record into it.
//
// Instance block, as laid out on the heap (instance size + 16 bytes, zeroed):
//     +0        leading guard  "itfbra[" 00
//     +8        the instance record (instance size bytes)   <- the address the user holds
//     +8+size   trailing guard "]itfket" 00
// Freeing a block whose guards were overwritten ends the process ("Corrupted interface chunk").
//
// Results: 0 done, -1 refused (with a diagnostic line on the standard error stream for the
// cases a caller could not foresee). Names are compared exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvd {

class wstr_text_map_t;

// Builds a new record from a class record (both instance size bytes; the new one is zeroed).
using itf_copy_t = void (*)(void* new_record, const void* class_record);
// Called on the record of an instance implementation when it is removed.
using itf_release_t = void (*)(void* record);

inline constexpr std::uint32_t itf_guard_size = 8;

// Creates the registry and registers "InstantiateInterface", "EnableInterfaceInstance" and
// "RemoveInterfaceInstance" as resources. -1 when it exists already. Plug-ins call them as
//     int (const char16_t* interface, const char16_t* name, const void* record, uint32_t size,
//          itf_copy_t copy, itf_release_t release)
//     int (const char16_t* interface, const char16_t* name)     (enable, remove)
// with zero-terminated names; a missing name or any failure answers -1.
int itf_registry_start();
// Unregisters those resources, reports and frees what is left.
void itf_registry_stop();

bool itf_is_declared(std::u16string_view interface_name);
// Callers test itf_is_declared first; a second declaration of a name is refused.
int itf_declare(std::u16string_view interface_name, std::uint32_t instance_size);
// Refused while implementations remain or when the interface is unknown.
int itf_undeclare(std::u16string_view interface_name);
// The declared instance size, 0 when not declared.
std::uint32_t itf_instance_size(std::u16string_view interface_name);

// A new, disabled implementation with a copy of the record. An existing name is refused
// silently; a size other than the declaration's is refused with a diagnostic.
int itf_register_implementation(std::u16string_view interface_name, std::u16string_view name, const void* record,
                                std::uint32_t size, itf_copy_t copy, itf_release_t release);
// A new implementation made from the class implementation by its copy callback, released on
// removal through the class's release callback. -1 when new_name exists already.
int itf_instantiate(std::u16string_view interface_name, std::u16string_view class_name, std::u16string_view new_name);
// Sets the enabled bit; an unknown name is ignored, an unknown interface refused.
int itf_enable_implementation(std::u16string_view interface_name, std::u16string_view name);
int itf_set_argument(std::u16string_view interface_name, std::u16string_view name, std::u16string_view arg_name,
                     std::u16string_view arg_value);
// The implementation's argument map, or null.
const wstr_text_map_t* itf_arguments(std::u16string_view interface_name, std::u16string_view name);
// Copies the record of an enabled implementation into the buffer; the bytes copied, or -1.
int itf_get_implementation(std::u16string_view interface_name, std::u16string_view name, void* buffer,
                           std::uint32_t buffer_size);
// Counts one use of the implementation and returns a fresh zeroed instance block; null for an
// unknown interface or implementation. Raises "out of memory" when no block can be had.
void* itf_alloc_instance(std::u16string_view interface_name, std::u16string_view name);
// Drops one use, checks the guards, frees the block and nulls the pointer. The remaining use
// count, or -1 for an unknown implementation or a null pointer.
int itf_free_instance(std::u16string_view interface_name, std::u16string_view name, void** instance);
// Refused while instance blocks are outstanding; an unknown name is refused silently.
int itf_remove_implementation(std::u16string_view interface_name, std::u16string_view name);
// The implementation's outstanding instance blocks, -1 when unknown.
int itf_use_count(std::u16string_view interface_name, std::u16string_view name);
// fn(name, copy of the record, argument) for every implementation. -1 for an unknown interface.
int itf_for_each_implementation(std::u16string_view interface_name,
                                void (*fn)(std::u16string_view name, void* record, void* argument), void* argument);

// An instance block taken and filled the usual way (alloc, then get), freed on destruction.
template <class Record>
class itf_instance_t {
public:
    itf_instance_t() = default;
    itf_instance_t(std::u16string_view interface_name, std::u16string_view name) { obtain(interface_name, name); }
    itf_instance_t(const itf_instance_t&) = delete;
    itf_instance_t& operator=(const itf_instance_t&) = delete;
    ~itf_instance_t() { release(); }

    // True when a block was taken and filled; on failure nothing is held. Raises as
    // itf_alloc_instance does.
    bool obtain(std::u16string_view interface_name, std::u16string_view name)
    {
        release();
        interface_ = interface_name;
        name_ = name;
        void* block = itf_alloc_instance(interface_name, name);
        if (block == nullptr)
            return false;
        if (itf_get_implementation(interface_name, name, block, sizeof(Record)) < 1) {
            itf_free_instance(interface_name, name, &block);
            return false;
        }
        record_ = static_cast<Record*>(block);
        return true;
    }
    // Frees the block; the implementation's remaining use count (-1 when nothing was held).
    int release()
    {
        if (record_ == nullptr)
            return -1;
        void* block = record_;
        record_ = nullptr;
        return itf_free_instance(interface_, name_, &block);
    }

    Record* get() const { return record_; }
    Record* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    Record* record_ = nullptr;
    std::u16string interface_;
    std::u16string name_;
};

}  // namespace kvd
