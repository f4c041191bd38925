#pragma once
// Min, median and max of a benchmark's rounds, as the README's tables give them.
#include <algorithm>
#include <vector>

namespace bench {

struct Spread {
    double min, median, max;
};

inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace bench
