#pragma once
// Runs child processes (ffmpeg, ffprobe) for the black-box tests.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace plomb::testing {

struct Child {
  pid_t pid = -1;
  std::string log_path;
};

// Starts argv with stdout and stderr going to log_path.
Child Spawn(const std::vector<std::string>& argv, const std::string& log_path);
// Waits for the child; returns its exit status, 128+signal when killed, or -1
// on time-out (the child is then killed).
int Wait(Child& c, std::chrono::milliseconds timeout);
// Runs to the end and returns the exit status (see Wait).
int RunChild(const std::vector<std::string>& argv, const std::string& log_path, std::chrono::milliseconds timeout);
std::string ReadFile(const std::string& path);

}  // namespace plomb::testing
