// Best-of-three timing for the side-by-side benchmarks (cipher_bench, hash_bench): every run is
// repeated three times and the reporter keeps each one's best time for the closing ratio table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// Keeps the best time per iteration of every benchmark over its repetitions (the machine may be
// shared) while printing the aggregates.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" &&
                !run.error_occurred) {
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return m_times; }

private:
    std::map<std::string, double> m_times;
};

inline double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

inline void repeated(benchmark::internal::Benchmark* b) {
    b->Repetitions(3)->ComputeStatistics("min", best)->DisplayAggregatesOnly(true);
}
