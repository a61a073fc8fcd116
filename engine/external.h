/* external.h - running the device's helper programs.
 *
 * The engine runs trmeter and f4fconv on files of its state directory and
 * waits for them. They are started directly with an argument list, never
 * through a shell, so a file name cannot become a command. */
#pragma once

#include <string>
#include <vector>

namespace livemon {

/* Runs argv[0] (a path) with the arguments and waits for it. Its exit
 * status, 128 + signal when it was killed, 127 when the program cannot be
 * executed, -1 when no process could be made. Standard output and error
 * are shared with the engine. */
int runExternal(const std::vector<std::string> &argv);

} // namespace livemon
