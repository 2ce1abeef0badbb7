// What the figures were measured on: processor, cores, memory, kernel and how busy the machine
// was, so a report read later says whether other work shared the cores.
#pragma once

#include <string>

namespace vellomir::bench {

// "Intel(R) Xeon(R) ... , 2 cores, 23.5 GiB, Linux 6.1.0-18-amd64": fields that cannot be read
// say "unknown".
std::string DescribeMachine();

// The 1, 5 and 15 minute load averages, e.g. "3.71 2.40 1.12"; "unknown" when unreadable.
std::string LoadAverage();

}  // namespace vellomir::bench
