/* capture.h - what a test's code writes to standard output or error.
 *
 * The descriptor itself is redirected (into an unlinked temporary file), so
 * output of printf, std::cout and plain write(2) calls is all caught, in the
 * order the process wrote it. Each stream has one capture at a time. */
#pragma once

#include <string>

namespace vrltest {

/* Start catching descriptor 1 (2); whatever was buffered before goes out first. */
void captureStdout();
void captureStderr();

/* End the capture and answer what was written since it began. Without a
 * capture running the answer is empty. */
std::string capturedStdout();
std::string capturedStderr();

} // namespace vrltest
