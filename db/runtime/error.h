// The engine error: the one way a failure leaves the database engine.
//
// What is thrown is a `const char*` to a zero-terminated English text of at most 127 bytes
// (longer texts are cut, never inside a UTF-8 character). Catch it as `const char*`:
//
//     try { ... } catch (const char* text) { ... }
//
// The text lives in a 128-byte buffer of the raising thread. It stays valid until that same
// thread raises again, so a catcher that keeps the text copies it before it calls into the
// engine again; a raise on another thread never touches it. The buffer ends with its thread,
// so an error handed to another thread (std::exception_ptr) has its text copied first.
#pragma once

#include <cstddef>

namespace kvd {

// Longest text an engine error carries, in bytes; the buffer holds one more for the zero.
inline constexpr std::size_t engine_error_max_text = 127;

// Raises the engine error with `text` (null raises an empty text). Never returns.
[[noreturn]] void throw_engine_error(const char* text);

// The body of throw_engine_error: copies at most 127 bytes of `text` into the calling thread's
// buffer (as utf8_whole_prefix cuts it), zero-terminates it and throws the buffer's address.
// `text` may be a caught engine error's text or point inside it.
[[noreturn]] void throw_engine_error_text(const char* text);

// Bytes of the zero-terminated UTF-8 `text` (null: none) kept when it must fit in `limit`
// bytes: all of it when it fits, else the bytes before the character the limit falls inside.
// A run of more continuation bytes than any character has is not a character: it is cut at
// the limit.
std::size_t utf8_whole_prefix(const char* text, std::size_t limit = engine_error_max_text);

}  // namespace kvd
