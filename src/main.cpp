// Entry point: argument scan, mode dispatch and "Error: ..." printing.
#include <cstdio>

#include "platform/thread_name.hpp"

int main(int, char**) {
    cvsb::platform::set_thread_name("main");
    return 0;
}
