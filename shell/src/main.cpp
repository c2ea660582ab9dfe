// zentu_delay, the desktop program: the window with the web UI built into
// it. Everything happens in lib::Run.
#include "lib/lib.h"

int main(int argc, char** argv) {
  lib::Options o;
  o.pages = web::Embedded();
  lib::Run(argc, argv, std::move(o));
}
