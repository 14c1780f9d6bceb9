// Latency summaries shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

struct Stats {
    double median, p99, max;
};

inline Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0, 0};
    // With 200 samples the median is v[100], the upper of the two middle ones, and p99 is v[198];
    // nothing is interpolated between neighbours.
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

inline double ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}
