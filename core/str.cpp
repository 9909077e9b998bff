#include "core/str.h"

#include "core/narrow.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace ravel {

namespace {

const char16_t empty_units[1] = {0};

std::atomic<ValueAllocator*>& default_str_allocator() {
    static std::atomic<ValueAllocator*> allocator{nullptr};
    return allocator;
}

size_t units_in(const char16_t* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// The units before the first zero unit among the first limit ones, read unit by unit: a
// caller's text may end, terminator included, before limit units.
size_t units_within(const char16_t* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n])
        ++n;
    return n;
}

// The same for a buffer known to hold at least limit units (a representation's own), where
// several units are read at a time.
size_t units_in(const char16_t* text, size_t limit) {
    size_t n = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four units at a time: (word - ones) & ~word & highs marks each zero unit, and a unit
        // above a zero one may be marked through the borrow, so the lowest mark is the first
        // zero unit.
        constexpr uint64_t ones = 0x0001000100010001;
        constexpr uint64_t highs = 0x8000800080008000;
        for (; n + 4 <= limit; n += 4) {
            uint64_t word;
            std::memcpy(&word, text + n, sizeof word);
            if (const uint64_t zeros = (word - ones) & ~word & highs; zeros != 0)
                return n + static_cast<size_t>(std::countr_zero(zeros)) / 16;
        }
    }
    return n + units_within(text + n, limit - n);
}

str_rep_t* new_rep(ValueAllocator* allocator) { return new_value_rep<str_rep_t>(allocator); }

void free_narrow(str_rep_t* rep) {
    // Only the representation's sole owner drops the copy, so one that is absent cannot appear
    // meanwhile: the exchange (a locked instruction) is left for a copy that is there.
    if (rep->narrow.load(std::memory_order_relaxed) == nullptr)
        return;
    value_free(rep->allocator, rep->narrow.exchange(nullptr, std::memory_order_acq_rel));
}

void release_rep(str_rep_t* rep) {
    if (!rep || rep->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    value_free(rep->allocator, rep->buffer);
    free_narrow(rep);
    delete_value_rep(rep);
}

// Makes room for n units plus the terminator, keeping the text; exact, never shrinks. Also run
// without a buffer, where it allocates one holding an empty text.
bool grow_rep(str_rep_t* rep, uint32_t n) {
    if (rep->buffer && rep->capacity >= n)
        return true;
    if (n > static_cast<uint32_t>(str_t::max_length))
        return false;
    auto* buffer =
        static_cast<char16_t*>(value_allocate(rep->allocator, (size_t(n) + 1) * sizeof(char16_t)));
    if (!buffer)
        return false;
    size_t length = 0;
    if (rep->buffer) {
        length = units_in(rep->buffer, rep->capacity);
        std::memcpy(buffer, rep->buffer, length * sizeof(char16_t));
    }
    buffer[length] = 0;
    value_free(rep->allocator, rep->buffer);
    rep->buffer = buffer;
    rep->capacity = n;
    rep->shareable = 1;
    free_narrow(rep);
    return true;
}

// A new representation with a buffer of exactly units + 1 units holding an empty text; null on
// failure.
str_rep_t* sized_rep(size_t units, ValueAllocator* allocator) {
    if (units > static_cast<size_t>(str_t::max_length))
        return nullptr;
    str_rep_t* rep = new_rep(allocator);
    if (rep && !grow_rep(rep, static_cast<uint32_t>(units))) {
        release_rep(rep);
        return nullptr;
    }
    return rep;
}

// A new representation holding length units of text; null on failure.
str_rep_t* copy_rep(const char16_t* text, size_t length, ValueAllocator* allocator) {
    str_rep_t* rep = sized_rep(length, allocator);
    if (rep) {
        std::memcpy(rep->buffer, text, length * sizeof(char16_t));
        rep->buffer[length] = 0;
    }
    return rep;
}

// A new representation holding the UTF-16 form of length bytes of UTF-8; null on failure.
str_rep_t* narrow_rep(const char* text, size_t length, ValueAllocator* allocator) {
    const size_t units = utf8_to_utf16(text, length, nullptr);
    str_rep_t* rep = sized_rep(units, allocator);
    if (rep) {
        utf8_to_utf16(text, length, rep->buffer);
        rep->buffer[units] = 0;
    }
    return rep;
}

}  // namespace

void str_t::set_default_allocator(ValueAllocator* allocator) {
    default_str_allocator().store(allocator);
}

ValueAllocator* str_t::default_allocator() { return default_str_allocator().load(); }

str_t::str_t(ValueAllocator* allocator)
    : allocator_(allocator ? allocator : default_allocator()) {}

str_t::str_t(const char16_t* text, int length, ValueAllocator* allocator) : str_t(allocator) {
    if (!text || length == 0)
        return;
    // A length other than -1 keeps at most that many units and never reads past the terminator.
    const size_t n = length < 0 ? units_in(text) : units_within(text, static_cast<size_t>(length));
    if (n)
        rep_ = copy_rep(text, n, allocator_);
}

str_t::str_t(const char16_t* text, ValueAllocator* allocator) : str_t(text, -1, allocator) {}

str_t::str_t(const char* text, int length, ValueAllocator* allocator) : str_t(allocator) {
    if (!text || length == 0)
        return;
    const size_t n = length < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
    if (n)
        rep_ = narrow_rep(text, n, allocator_);
}

str_t::str_t(const char* text, ValueAllocator* allocator) : str_t(text, -1, allocator) {}

str_t::str_t(const str_t& other) : allocator_(other.allocator_) {
    if (!other.rep_)
        return;
    if (other.rep_->shareable) {
        other.rep_->refcount.fetch_add(1, std::memory_order_relaxed);
        rep_ = other.rep_;
    } else {
        const char16_t* text = other.c_str();
        rep_ = copy_rep(text, units_in(text), other.allocator_);
    }
}

str_t::str_t(str_t&& other) noexcept
    : rep_(std::exchange(other.rep_, nullptr)), allocator_(other.allocator_) {}

str_t::~str_t() { release(); }

void str_t::release() {
    release_rep(rep_);
    rep_ = nullptr;
}

str_t& str_t::operator=(const str_t& other) {
    if (this == &other || (rep_ && rep_ == other.rep_))
        return *this;
    if (!rep_ && other.empty())
        return *this;
    // Take the source's reference (or copy) first; releasing ours may free text it points into.
    str_t copy(other);
    return *this = std::move(copy);
}

str_t& str_t::operator=(str_t&& other) noexcept {
    if (this != &other) {
        release();
        rep_ = std::exchange(other.rep_, nullptr);
        if (rep_)
            allocator_ = other.allocator_;
    }
    return *this;
}

str_t& str_t::operator=(const char16_t* text) {
    if (!rep_ && !text)
        return *this;
    str_rep_t* rep = text ? copy_rep(text, units_in(text), allocator_) : new_rep(allocator_);
    release();
    rep_ = rep;
    return *this;
}

str_t& str_t::operator=(const char* text) {
    if (!rep_ && !text)
        return *this;
    str_rep_t* rep = text ? narrow_rep(text, std::strlen(text), allocator_) : new_rep(allocator_);
    release();
    rep_ = rep;
    return *this;
}

int str_t::length() const {
    if (!rep_ || !rep_->buffer)
        return 0;
    return static_cast<int>(units_in(rep_->buffer, rep_->capacity));
}

bool str_t::empty() const { return !rep_ || !rep_->buffer || rep_->buffer[0] == 0; }

const char16_t* str_t::c_str() const {
    return rep_ && rep_->buffer ? rep_->buffer : empty_units;
}

const char16_t& str_t::operator[](int index) const { return c_str()[index]; }

bool str_t::make_private() {
    if (!rep_) {
        rep_ = new_rep(allocator_);
        return rep_ != nullptr;
    }
    if (rep_->refcount.load(std::memory_order_acquire) == 1)
        return true;
    const char16_t* text = c_str();
    str_rep_t* copy = copy_rep(text, units_in(text), allocator_);
    if (!copy)
        return false;
    release_rep(rep_);
    rep_ = copy;
    return true;
}

bool str_t::grow(uint32_t units) { return grow_rep(rep_, units); }

void str_t::invalidate_narrow() {
    if (rep_)
        free_narrow(rep_);
}

char16_t* str_t::get_buffer() {
    if (!make_private() || !grow(0))
        return nullptr;
    rep_->shareable = 0;
    free_narrow(rep_);
    return rep_->buffer;
}

char16_t* str_t::at(int index) {
    char16_t* buffer = get_buffer();
    return buffer ? buffer + index : nullptr;
}

bool str_t::reserve(int n) {
    if (n < 0 || n > max_length)
        return false;
    if (n == 0 || (rep_ && rep_->buffer && rep_->capacity >= static_cast<uint32_t>(n)))
        return true;
    return make_private() && grow(static_cast<uint32_t>(n));
}

char16_t* str_t::buffer_for(int n) {
    if (rep_ && rep_->buffer && n >= 0 && rep_->capacity >= static_cast<uint32_t>(n) &&
        rep_->refcount.load(std::memory_order_acquire) == 1) {
        rep_->shareable = 0;
        free_narrow(rep_);
        return rep_->buffer;
    }
    if (n < 0 || n > max_length)
        return nullptr;
    // Not reserve, which leaves a shared buffer with room enough as it is: the private copy
    // is made first (sized by the text, which may be shorter than n), and room after it.
    if (!make_private() || !grow(static_cast<uint32_t>(n)))
        return nullptr;
    return get_buffer();
}

void str_t::unshare() {
    if (rep_)
        make_private();
}

const char* str_t::mb_str() const {
    if (!rep_)
        return "";
    if (const char* cached = rep_->narrow.load(std::memory_order_acquire))
        return cached;
    const char16_t* text = c_str();
    const size_t units = units_in(text);
    const size_t bytes = utf16_to_utf8(text, units, nullptr);
    auto* narrow = static_cast<char*>(value_allocate(rep_->allocator, bytes + 1));
    if (!narrow)
        return "";
    utf16_to_utf8(text, units, narrow);
    narrow[bytes] = 0;
    // Copies sharing this representation may build the copy at the same time: the first one
    // stored wins and the others free theirs.
    char* expected = nullptr;
    if (rep_->narrow.compare_exchange_strong(expected, narrow, std::memory_order_acq_rel))
        return narrow;
    value_free(rep_->allocator, narrow);
    return expected;
}

int32_t str_t::ref_count() const { return rep_ ? rep_->refcount.load() : 0; }

bool str_t::shareable() const { return rep_ && rep_->shareable; }

uint32_t str_t::capacity() const { return rep_ && rep_->buffer ? rep_->capacity : 0; }

}  // namespace ravel
