// zentu_delay_uitest: zentu_delay, the web UI built in, that also runs
// scripts from standard input in its page (lib::Options::pageScripts), so
// that the display tests can wait for what the page holds and shows.
#include "lib/lib.h"

int main(int argc, char** argv) {
  lib::Options o;
  o.pages = web::Embedded();
  o.pageScripts = true;
  lib::Run(argc, argv, std::move(o));
}
