/*
 * Converts the message to UTF-8 at construction, so what() only returns a stored pointer.
 */
#include "gis/system/gis_exception.h"

namespace Mirelon {

GisException::GisException(const ravel::str_t& message) : message_(message), utf8_(message.mb_str())
{
}

GisException::GisException(const char16_t* message) : GisException(ravel::str_t(message))
{
}

}  // namespace Mirelon
