# Run after bison: the generated parser's stack constructor is declared noexcept, yet it
# allocates its first 200 entries, so running out of memory as a parse starts ended the process
# instead of failing the parse. The declaration loses its noexcept; a generator whose output
# no longer has it stops the build here, so the change is never silently lost.
if(NOT DEFINED HEADER)
  message(FATAL_ERROR "HEADER not given")
endif()
file(READ "${HEADER}" text)
set(noexcept_form "stack (size_type n = 200) YY_NOEXCEPT\n")
set(throwing_form "stack (size_type n = 200)\n")
string(FIND "${text}" "${noexcept_form}" at)
if(at EQUAL -1)
  string(FIND "${text}" "${throwing_form}" done)
  if(done EQUAL -1)
    message(FATAL_ERROR "${HEADER}: the parser stack's constructor was not found")
  endif()
  return()
endif()
string(REPLACE "${noexcept_form}" "${throwing_form}" text "${text}")
file(WRITE "${HEADER}" "${text}")
