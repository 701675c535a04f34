// Stop requests from outside: a program that runs until it is told to end
// (a server in the foreground) turns SIGTERM and SIGINT into a flag it polls,
// so it can finish its work and clean up instead of dying mid-write.
#pragma once

namespace qvr::platform {

// From now on SIGTERM and SIGINT set the stop flag instead of ending the
// process, and a peer that closed a pipe or socket no longer kills it
// (SIGPIPE is ignored). Safe to call more than once.
void install_stop_handlers();

// True once a stop was requested (by a signal or request_stop()).
bool stop_requested();

// Sets the stop flag from inside the program.
void request_stop();

// Clears the flag again (tests that request a stop more than once).
void clear_stop_request();

} // namespace qvr::platform
