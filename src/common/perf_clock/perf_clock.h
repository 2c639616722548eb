// PerfClock: a cheap monotonic nanosecond clock on the processor's
// time-stamp counter.
//
// Init calibrates the counter against CLOCK_MONOTONIC once per process (about
// a third of a second of busy waiting) and reduces the tick-to-nanosecond
// conversion to a multiply and a shift. FioNow then reads the counter without
// a system call. The counter is used only when /proc/cpuinfo shows it runs at
// a constant rate and does not stop in sleep states (both "constant_tsc" and
// "nonstop_tsc"); otherwise, before Init, and when calibration fails, FioNow
// reads CLOCK_MONOTONIC. Its origin differs between the two, so callers use
// only differences of two readings.
//
// Init also records the processor's invariant frequency from /proc/cpuinfo
// (invariant_cpu_freq), for a clock that counts at that nominal rate.
//
// Threads: Init may be called from any thread, any number of times; the first
// call does the work and the others wait for it. FioNow is lock-free and may be
// called from any thread at any time. The members are written only by the
// calibration; cycles_per_msec is stored last, so a reader that sees it
// non-zero sees the rest.
#ifndef COMMON_PERF_CLOCK_PERF_CLOCK_H_
#define COMMON_PERF_CLOCK_PERF_CLOCK_H_

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace plimb::tesk::common {

class PerfClock {
 public:
  // Calibration samples taken after the warm-up one.
  static constexpr int kSamples = 256;

  // Runs the calibration and the frequency look-up once per process; logs a
  // warning on common_logger when either fails. Later calls return at once.
  static void Init();

  // Monotonic nanoseconds: from the counter after a successful calibration,
  // else from CLOCK_MONOTONIC.
  static uint64_t FioNow() {
    const uint64_t per_msec = cycles_per_msec.load(std::memory_order_acquire);
    if (per_msec == 0) return MonoNow();
    // __rdtsc() without <x86intrin.h>, which every includer would parse.
    const uint64_t t = __builtin_ia32_rdtsc() - cycles_start;
    return (t >> max_cycles_shift) * nsecs_for_max_cycles +
           (((t & max_cycles_mask) * clock_mult) >> clock_shift);
  }

  // CLOCK_MONOTONIC in nanoseconds.
  static uint64_t MonoNow() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
  }

  // Measures the counter (one warm-up sample, then kSamples) and sets every
  // member except invariant_cpu_freq. Returns 0, or 1 when the counter does
  // not count (members unchanged).
  static int CalibrateCpuClock();

  // Sets the members from calibration samples: the mean of the samples within
  // one standard deviation of the mean is cycles_per_msec. Returns 0, or 1
  // (members unchanged) when the first and last samples are 0 or the trimmed
  // mean is 0. The counter origin is read at the end.
  static int CalibrateFromSamples(const std::array<uint64_t, kSamples>& samples);

  // One calibration sample: counter ticks per millisecond over at least
  // 1.28 ms of CLOCK_MONOTONIC.
  static uint64_t GetClocksPerMsec();

  // The invariant frequency in Hz from /proc/cpuinfo, 0 on any failure.
  static int64_t FetchCpuFrequency();

  // The first 4096 bytes of /proc/cpuinfo; empty when unreadable.
  static std::string ReadCpuInfo();

  // FetchCpuFrequency on a recorded cpuinfo text, of which only the first
  // 4096 bytes count: the first "cpu MHz" value
  // in Hz when the first "flags" line on shows both "constant_tsc" and
  // "nonstop_tsc", else 0. Fraction digits past the sixth are dropped and an
  // over-long value saturates.
  static int64_t ParseCpuFrequency(std::string_view cpuinfo);

  // True when, from the first "flags" on, the first 4096 bytes of `cpuinfo`
  // hold both "constant_tsc" and "nonstop_tsc".
  static bool HasInvariantTsc(std::string_view cpuinfo);

  // Init's body on a recorded cpuinfo text, without the once guard: calibrates
  // when the text shows an invariant counter and cycles_per_msec is 0, and
  // sets invariant_cpu_freq when it is 0. For Init and tests.
  static void InitFromCpuInfo(std::string_view cpuinfo);

  // Ticks per millisecond; 0 means not calibrated (FioNow uses MonoNow).
  static std::atomic<uint64_t> cycles_per_msec;
  // Ticks to nanoseconds: (ticks * clock_mult) >> clock_shift.
  static uint64_t clock_mult;
  static uint32_t clock_shift;
  // log2 of the ticks in 3600 s, rounded down; the low part of a tick count
  // (max_cycles_mask) is converted by multiply and shift, the high part by
  // nsecs_for_max_cycles per 2^max_cycles_shift ticks.
  static uint32_t max_cycles_shift;
  static uint64_t max_cycles_mask;
  static uint64_t nsecs_for_max_cycles;
  // The counter at the end of calibration: FioNow's origin.
  static uint64_t cycles_start;
  // The processor frequency in Hz from /proc/cpuinfo; 0 when unknown or the
  // counter is not invariant.
  static int64_t invariant_cpu_freq;
};

}  // namespace plimb::tesk::common

#endif  // COMMON_PERF_CLOCK_PERF_CLOCK_H_
