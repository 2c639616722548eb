/*
 * Calibrates the x86 time-stamp counter against CLOCK_MONOTONIC and works out the constants that
 * turn ticks into nanoseconds with a multiply and a shift. Init reads the start of /proc/cpuinfo
 * once; that text decides whether the counter is steady enough to calibrate, and also yields a CPU
 * frequency in Hz. The two results are independent static state, and zero in either means it is
 * not available. Calibration takes several timed samples, drops the outliers and publishes the
 * derived constants with the tick rate last.
 */
#include "common/perf_clock/perf_clock.h"

#include <fcntl.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common {

// Zero until calibration succeeds. It is stored after the other clock fields, so it also serves as
// their ready mark.
std::atomic<uint64_t> PerfClock::cycles_per_msec{0};
uint64_t PerfClock::clock_mult = 0;
uint32_t PerfClock::clock_shift = 0;
uint32_t PerfClock::max_cycles_shift = 0;
uint64_t PerfClock::max_cycles_mask = 0;
uint64_t PerfClock::nsecs_for_max_cycles = 0;
uint64_t PerfClock::cycles_start = 0;
int64_t PerfClock::invariant_cpu_freq = 0;

namespace {

constexpr int64_t kSampleNs = 1280000;
constexpr size_t kCpuInfoBytes = 4096;

// The number of times `value` can be halved while it is greater than 1.
uint32_t HalvingsAboveOne(uint64_t value) {
  uint32_t count = 0;
  while (value > 1) {
    value >>= 1;
    ++count;
  }
  return count;
}

}  // namespace

void PerfClock::Init() {
  static std::once_flag once;
  std::call_once(once, [] { InitFromCpuInfo(ReadCpuInfo()); });
}

void PerfClock::InitFromCpuInfo(std::string_view cpuinfo) {
  // A counter that changes rate or stops in sleep states does not measure
  // time: keep CLOCK_MONOTONIC then.
  if (cycles_per_msec.load(std::memory_order_relaxed) == 0 && HasInvariantTsc(cpuinfo)) {
    CalibrateCpuClock();
  }
  // Reached with zero both when the counter flags are missing and when calibration gave up, so one
  // test covers the two failures.
  if (cycles_per_msec.load(std::memory_order_relaxed) == 0) {
    TESK_LOG(common_logger, warning)
        << "FioNow init failed, FioNow will use MonoNow to get clock!";
  }
  if (invariant_cpu_freq == 0) invariant_cpu_freq = ParseCpuFrequency(cpuinfo);
  if (invariant_cpu_freq == 0) {
    TESK_LOG(common_logger, warning)
        << "BrpcNow init failed, BrpcNow will use MonoNow to get clock!";
  }
}

// Spins for at least kSampleNs and scales the tick count to a millisecond: 3840000 ticks in
// 1280000 ns give 3000000. Both ends read the clock first and the counter second, so the delay
// between the two reads largely cancels out.
uint64_t PerfClock::GetClocksPerMsec() {
  struct timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const uint64_t start_ticks = __rdtsc();
  uint64_t end_ticks;
  int64_t elapsed_ns;
  do {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    end_ticks = __rdtsc();
    elapsed_ns = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000LL +
                 (now.tv_nsec - start.tv_nsec);
  } while (elapsed_ns < kSampleNs);
  return (end_ticks - start_ticks) * 1000000ULL / static_cast<uint64_t>(elapsed_ns);
}

int PerfClock::CalibrateCpuClock() {
  GetClocksPerMsec();  // warm-up
  std::array<uint64_t, kSamples> samples;
  for (uint64_t& sample : samples) sample = GetClocksPerMsec();
  return CalibrateFromSamples(samples);
}

// Returns 1 with no static field changed when the samples are unusable, else 0 with all the
// conversion fields set.
int PerfClock::CalibrateFromSamples(const std::array<uint64_t, kSamples>& samples) {
  if (samples.front() == 0 && samples.back() == 0) return 1;

  // Welford's running mean and sum of squared deviations.
  double mean = 0;
  double squares = 0;
  for (int i = 0; i < kSamples; ++i) {
    const double x = static_cast<double>(samples[i]);
    const double d = x - mean;
    if (d != 0) {
      mean += d / (i + 1);
      squares += (x - mean) * d;
    }
  }
  const double deviation = std::sqrt(squares / (kSamples - 1));

  uint64_t sum = 0;
  uint64_t count = 0;
  for (uint64_t sample : samples) {
    const double x = static_cast<double>(sample);
    const double distance = x > mean ? x - mean : mean - x;
    // Samples more than one standard deviation from the mean, such as one stretched by a
    // preemption, stay out of the average.
    if (distance > deviation) continue;
    sum += sample;
    ++count;
  }
  const uint64_t per_msec = sum / count;
  if (per_msec == 0) return 1;

  // An hour of ticks bounds the multiplier, so that ticks times mult fits in 64 bits. At 3000000
  // ticks per ms, max_ticks is 1.08e13, max_mult 1708031, shift 22 and mult 1398101.
  const uint64_t max_ticks = per_msec * 3600000ULL;
  const uint64_t max_mult = std::numeric_limits<uint64_t>::max() / max_ticks;
  const uint32_t shift = HalvingsAboveOne(max_mult * per_msec / 1000000ULL);
  const uint64_t mult = (1000000ULL << shift) / per_msec;
  // Rounds the hour down to a power of two, so a tick count splits by shift and mask. In the same
  // example this is 43, and 2^43 ticks last about 2932 seconds.
  const uint32_t cycles_shift = HalvingsAboveOne(max_ticks);

  clock_shift = shift;
  clock_mult = mult;
  max_cycles_shift = cycles_shift;
  max_cycles_mask = cycles_shift == 0 ? 0 : (uint64_t{1} << cycles_shift) - 1;
  nsecs_for_max_cycles = (mult << cycles_shift) >> shift;
  cycles_start = __rdtsc();
  // The release store comes last: an acquire load that sees a nonzero rate also sees the fields
  // written above.
  cycles_per_msec.store(per_msec, std::memory_order_release);
  return 0;
}

std::string PerfClock::ReadCpuInfo() {
  const int fd = ::open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text(kCpuInfoBytes, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  // A failed read leaves an empty text, which the parsers treat as no steady counter and no
  // frequency.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

int64_t PerfClock::FetchCpuFrequency() { return ParseCpuFrequency(ReadCpuInfo()); }

bool PerfClock::HasInvariantTsc(std::string_view cpuinfo) {
  cpuinfo = cpuinfo.substr(0, kCpuInfoBytes);
  const size_t flags = cpuinfo.find("flags");
  if (flags == std::string_view::npos) return false;
  const std::string_view rest = cpuinfo.substr(flags);
  return rest.find("constant_tsc") != std::string_view::npos &&
         rest.find("nonstop_tsc") != std::string_view::npos;
}

// Builds Hz from the decimal MHz text in integers: "2893.437" gives 2893437 with three fraction
// digits, then three zeros make 2893437000. Values too large stick at kMax, and the result is 0
// without the steady counter flags.
int64_t PerfClock::ParseCpuFrequency(std::string_view cpuinfo) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int kFractionDigits = 6;  // MHz to Hz
  cpuinfo = cpuinfo.substr(0, kCpuInfoBytes);
  int64_t value = 0;
  const size_t mhz = cpuinfo.find("cpu MHz");
  if (mhz != std::string_view::npos) {
    size_t pos = mhz;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    while (pos < cpuinfo.size() && !is_digit(cpuinfo[pos]) && cpuinfo[pos] != '\n') ++pos;
    bool in_fraction = false;
    int fraction_digits = 0;
    for (; pos < cpuinfo.size() && cpuinfo[pos] != '\n'; ++pos) {
      const char c = cpuinfo[pos];
      if (c == '.') {
        in_fraction = true;
        continue;
      }
      if (!is_digit(c)) continue;
      if (in_fraction) {
        if (fraction_digits == kFractionDigits) continue;  // finer than 1 Hz
        ++fraction_digits;
      }
      const int digit = c - '0';
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    for (; fraction_digits < kFractionDigits; ++fraction_digits) {
      value = value > kMax / 10 ? kMax : value * 10;
    }
  }
  if (!HasInvariantTsc(cpuinfo)) return 0;
  return value;
}

}  // namespace plimb::tesk::common
