// The program's start: banner, configuration rewrite, port probe, and then
// either the hand-over to a running instance or the local web server.
#pragma once

#include <string>
#include <vector>

namespace router {

// Fixed when the program is built.
extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildTime;

// "Version: %6s \nGit commit: %6s \nBuild time: %6s \n".
std::string Banner(const std::string& version, const std::string& commit, const std::string& build_time);

// The entry point's work for the command line's arguments (without the
// program's name); returns the process's exit status.
int Main(const std::vector<std::string>& args);

}  // namespace router
