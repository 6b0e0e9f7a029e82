// Annex B splitting; see annex_b.h.
#include "annex_b.h"

#include <string>

using testsupport::Bytes;

// Scans for 00 00 01; each unit runs from there to the next start code, and bytes before the first
// one are dropped.
std::vector<Bytes> split_annex_b(const Bytes &s)
{
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // Zeros before a start code, such as the first of 00 00 00 01, are not unit data.
                while (end > start && s[end - 1] == 0)
                    end--;
                units.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    if (start != std::string::npos && start < s.size())
        units.emplace_back(s.begin() + long(start), s.end());
    return units;
}
