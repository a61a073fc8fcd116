/* sig.h - termination signals recorded for an orderly exit, SIGPIPE ignored.
 *
 * A program installs sig_catch_termination at start-up, checks
 * sig_get_signal in its main loop, cleans up and calls sig_die, so it ends
 * the way the signal would have ended it. Only the first termination signal
 * is kept; later ones change nothing. */
#pragma once

#include <csignal>

/* The first termination signal received; 0 while none was. */
extern volatile sig_atomic_t SIG_Signal;

/* Records the first of SIGINT, SIGHUP, SIGQUIT, SIGTERM; signals that are
 * ignored (for example by nohup) stay ignored. */
void sig_catch_termination();
/* SIGPIPE prints "Got signal 13. Ignoring." instead of ending the process,
 * unless it is already ignored. */
void sig_ignore_sigpipe();
/* The recorded signal, 0 if none. */
int sig_get_signal();
/* Ends the process by the recorded signal with its default action; without
 * one it prints a complaint and returns. */
void sig_die();
