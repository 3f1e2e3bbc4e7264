// The UTF-8 check of the ASCII graph reader (graph.hpp, utf8_error_at): a
// scan that reads eight ASCII bytes at a time and judges every other byte as
// the host's strict decoder does, so that the reader hands to that decoder
// only the lines it must refuse.
#include "graph.hpp"

#include <cstring>

namespace graph {

size_t utf8_error_at(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!(w & 0x8080808080808080ULL)) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            len = 2;
        } else if (b == 0xe0) {
            len = 3;
            lo = 0xa0;
        } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
            len = 3;
        } else if (b == 0xed) {
            len = 3;
            hi = 0x9f;
        } else if (b == 0xf0) {
            len = 4;
            lo = 0x90;
        } else if (b >= 0xf1 && b <= 0xf3) {
            len = 4;
        } else if (b == 0xf4) {
            len = 4;
            hi = 0x8f;
        } else {
            return i;
        }
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return i;
        }
        i += len;
    }
    return n;
}

}  // namespace graph
