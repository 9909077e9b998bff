// Exceptions of the GIS engine. They are thrown by value and caught by type (by reference).
// Each carries a message; what() gives it as UTF-8 for code that catches std::exception.
#pragma once

#include "core/str.h"

#include <exception>
#include <string>

namespace Mirelon {

class GisException : public std::exception {
public:
    explicit GisException(const ravel::str_t& message);
    explicit GisException(const char16_t* message);

    const ravel::str_t& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    ravel::str_t message_;
    std::string utf8_;
};

// An operation the object does not support.
class GisNotImplementedException : public GisException {
public:
    GisNotImplementedException() : GisException(u"Not implemented") {}
};

// A named item is absent.
class GisNotExistsException : public GisException {
public:
    GisNotExistsException() : GisException(u"Not exists") {}
};

}  // namespace Mirelon
