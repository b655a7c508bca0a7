/*
 * Passes the arguments after argv[0] to router::Main and returns its exit status.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { return router::Main(std::vector<std::string>(argv + 1, argv + argc)); }
