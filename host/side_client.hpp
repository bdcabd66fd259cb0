// The preload's talk with the simulator that serves a port, over the side channel: what it
// says of its lines and its going, what the host set, and the thread that keeps the ports of a
// simulator that has gone.
#pragma once

#include <string>

#include "port_state.hpp"

namespace zqk::host {

// True while port.socket is still the socket we made.
bool Ours(Port& port);
void Drop(Port& port);

// What Hear waits for: nothing (it reads what came), an answer, or news of the lines.
enum class Want { Nothing, Ok, News };

// Reads what the simulator said, waiting up to waitMs for what is wanted, with the lock let go
// (a wait needs the turn to talk). False when it hung up, or did not answer in time (it is then
// left alone for a while).
bool Hear(Port& port, int waitMs, Want want, Hold& hold);
// Tell (one message, and its "ok"), once it is this thread's turn.
bool Say(Port& port, const std::string& message, Hold& hold);
// Sends one message and waits a short while for its "ok"; on any failure the simulator is
// taken as gone. Needs the turn to talk.
bool Tell(Port& port, const std::string& message, Hold& hold);
// True while a simulator answers for the port. While another thread talks with it, what is
// known stands.
bool Reached(Port& port, dev_t device, Hold& hold);

}  // namespace zqk::host
