#pragma once

namespace zorvan::user_server::descriptors {

// Raises the soft limit on open files to the hard one (or the system's
// ceiling) and answers the limit in force.
long raise_open_file_limit();

// Keeps the listener accepting when the process runs out of file
// descriptors. gRPC's listener stops for good on the first accept error it
// does not know (EMFILE among them) and never accepts again; this process
// answers gRPC's accept4 itself: while descriptors are out, the connections
// waiting are closed as they come, so that their clients learn it at once,
// and gRPC is told to wait for the next one. Call once at start-up, before
// the server starts.
void guard_listener();

}  // namespace zorvan::user_server::descriptors
