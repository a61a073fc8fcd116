/* listener.h - the listening thread and the worker pool.
 *
 * start_server creates the workers (each with its reply buffer and wake-up
 * semaphore), makes the listening socket and runs the accept cycle for
 * ever: every accepted connection is handed to the lowest idle worker
 * through the job table; when all are busy the hand-off retries every
 * 5 ms. After each hand-off the listening thread reports stuck workers
 * (every 600 s) and refreshes the user accounts (every 60 s). */
#pragma once

#include "webs/server.h"

#include <memory>

namespace webs {

/* Runs the server; never returns. */
[[noreturn]] void start_server(Server &srv);

/* Parts of start_server, for tests: the workers and their threads (started
 * detached), and the hand-off of one connection. */
void start_workers(Server &srv);
void hand_off(Server &srv, std::unique_ptr<TcpClient> cli);
void stuck_report(Server &srv, int64_t now);

} // namespace webs
