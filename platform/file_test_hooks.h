// For tests: a flush that fails only after some that succeed, for code that flushes more than one
// file in turn (a new file first, its finished copy last).
#pragma once

namespace platform {

// As set_sync_error_for_tests (platform/file.h), but the next `passes` syncs of any open file
// still get the system's answer; the error applies from then on. set_sync_error_for_tests(0) ends
// it.
void set_sync_error_for_tests(int error_number, int passes);

}  // namespace platform
