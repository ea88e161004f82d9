// The ground floor of kivo-host: what every other file may call and that calls none of them.
// The run's options (set by main.cpp, read everywhere), ending the host for a reason it cannot
// go on from, and asking whether the line is gone.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "platform/linux/linux_pc.h"

HostOptions options;

[[noreturn]] void host_fail(const std::string& what) {
    std::fprintf(stderr, "kivo-host: %s\n", what.c_str());
    std::exit(2);
}

bool line_lost() {
    return linux_line_lost(LINE_COM);
}
