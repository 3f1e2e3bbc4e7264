// The memory guard (graph.hpp, MemoryGuard): the memory the process may
// fill, from the machine and its control group, and whether a record of a
// given size fits it.
#include "graph.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace graph {

namespace {

// The number a control-group limit file holds, or SIZE_MAX when it holds
// none ("max", no file).
size_t limit_in(const std::string& path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    if (!(in >> v)) return SIZE_MAX;
    return size_t(v);
}

// The lowest memory limit of the process's control group and its
// ancestors, v1 (memory.limit_in_bytes) and v2 (memory.max).
size_t cgroup_limit() {
    size_t lowest = SIZE_MAX;
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path; v2 has no controllers.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        std::string root, file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            lowest = std::min(lowest, limit_in(root + (path == "/" ? "" : path) + file));
            if (path.empty() || path == "/") break;
            const size_t cut = path.rfind('/');
            path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
        }
    }
    return lowest;
}

}  // namespace

size_t usable_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    const size_t physical = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : SIZE_MAX;
    const size_t memory = std::min(physical, cgroup_limit());
    return memory == SIZE_MAX ? 0 : memory;
}

bool MemoryGuard::fits(uint64_t nodes, uint64_t entries) {
    // Less than the interpreter with numpy loaded occupies by itself.
    constexpr uint64_t kAlwaysFits = uint64_t(16) << 20;
    uint64_t a, b, total;
    if (__builtin_mul_overflow(nodes, f_.per_node, &a) || __builtin_mul_overflow(entries, f_.per_entry, &b) ||
        __builtin_add_overflow(a, b, &total)) {
        return false;
    }
    if (total <= kAlwaysFits) return true;
    if (!asked_) {
        memory_ = usable_memory();
        asked_ = true;
    }
    return memory_ == 0 || total <= memory_;
}

}  // namespace graph
