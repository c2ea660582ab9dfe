// Start-up steps of Run that need no window (used by window.cpp).
#pragma once

#include "lib/instance.h"
#include "lib/lib.h"

#include <memory>

namespace lib {

// ClaimInstance makes this process the first copy and returns its
// Instance (nullptr when no single-instance folder is usable: the program
// then runs on its own). A second copy hands its arguments and working
// folder to the first and exits with 0 here, or with 1 when the first does
// not answer within 5 s.
std::unique_ptr<Instance> ClaimInstance(int argc, char** argv, Instance::OnMessage onMessage);

// UpdateCommands are the page's update commands, check_update and
// install_update, with the build's update server and key.
std::vector<Command> UpdateCommands();

}  // namespace lib
