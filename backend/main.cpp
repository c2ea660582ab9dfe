// zentudelay, the backend program of ZentuDelay.
#include "entry/entry.h"

int main(int argc, char** argv) { entry::Run(argc, argv); }
