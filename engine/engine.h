/* engine.h - livemon start-up, round loop and per-channel step. */
#pragma once

struct channel;

inline constexpr const char *LIVEMON_VERSION = "5.1.0-5";

/* The whole program: command line, start-up, rounds for ever. Returns only
 * on a command-line error or --version. */
int livemonMain(int argc, char **argv);
