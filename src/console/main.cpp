// vornsql: the interactive SQL console of the VORNDB server.
#include "console/console.h"

int main(int argc, char** argv) { return vorn::console::run_console(argc, argv); }
