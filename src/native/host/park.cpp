// Parking a thread that the host ends while it runs native code (park.hpp).
#include "park.hpp"

#include <chrono>
#include <thread>

namespace host {

void park_thread() noexcept {
    // No lock, no thread state, nothing of Python's: the thread only waits
    // to be ended with the process. (An unwind caught and never finished
    // leaves its exception object in place, which nothing reads again.)
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace host
