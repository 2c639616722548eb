// The processor clock: calibration arithmetic, cpuinfo parsing and the
// fallback to CLOCK_MONOTONIC.
#include "common/perf_clock/perf_clock.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace plimb::tesk::common {
namespace {

using testing::LogCapture;

// Compared whole and in this order with what a failed InitFromCpuInfo logs, so a change to either
// text there must be made here too.
constexpr const char* kFioWarning = "FioNow init failed, FioNow will use MonoNow to get clock!";
constexpr const char* kBrpcWarning = "BrpcNow init failed, BrpcNow will use MonoNow to get clock!";

// Puts every member back to its load-time value.
void ResetClock() {
  PerfClock::cycles_per_msec.store(0);
  PerfClock::clock_mult = 0;
  PerfClock::clock_shift = 0;
  PerfClock::max_cycles_shift = 0;
  PerfClock::max_cycles_mask = 0;
  PerfClock::nsecs_for_max_cycles = 0;
  PerfClock::cycles_start = 0;
  PerfClock::invariant_cpu_freq = 0;
}

// The clock's members are static and outlive a test, so they are reset on both sides: a
// calibration left behind would change what FioNow returns in the next test.
class PerfClockTest : public ::testing::Test {
 protected:
  PerfClockTest() { ResetClock(); }
  ~PerfClockTest() override { ResetClock(); }
};

// Builds the cpuinfo text of one processor. mhz_line brings its own newline, or is empty to leave
// the line out. The flags land in the middle of their line, after a plain tsc that does not count
// as either required flag.
std::string CpuInfo(const std::string& mhz_line, const std::string& flags) {
  return "processor\t: 0\nvendor_id\t: GenuineIntel\n" + mhz_line +
         "cache size\t: 16384 KB\nflags\t\t: fpu vme tsc " + flags + " rep_good\n";
}

TEST_F(PerfClockTest, UncalibratedFioNowIsTheMonotonicClock) {
  const uint64_t before = PerfClock::MonoNow();
  const uint64_t now = PerfClock::FioNow();
  // The order of the three readings is the test: a value taken from the monotonic clock must lie
  // between its neighbours, while a raw counter value would have another origin.
  const uint64_t after = PerfClock::MonoNow();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(PerfClockTest, SampleSpansAtLeastTheSampleTime) {
  const uint64_t start = PerfClock::MonoNow();
  PerfClock::GetClocksPerMsec();
  // The sample time is 1,280,000 ns, or 1.28 ms. The returned tick count depends on the machine
  // and is not checked.
  EXPECT_GE(PerfClock::MonoNow() - start, 1280000u);
}

TEST_F(PerfClockTest, WorkedExampleMembers) {
  std::array<uint64_t, PerfClock::kSamples> samples;
  samples.fill(2400000);
  ASSERT_EQ(PerfClock::CalibrateFromSamples(samples), 0);
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), 2400000u);
  EXPECT_EQ(PerfClock::clock_shift, 22u);
  // 2^22 * 1,000,000 / 2,400,000 is 1747626.67, truncated. The mask below is 2^42 - 1, and 2^42
  // ticks convert to 2^20 * 1747626 = 1832518680576 ns.
  EXPECT_EQ(PerfClock::clock_mult, 1747626u);
  EXPECT_EQ(PerfClock::max_cycles_shift, 42u);
  EXPECT_EQ(PerfClock::max_cycles_mask, 4398046511103u);
  EXPECT_EQ(PerfClock::nsecs_for_max_cycles, 1832518680576u);
  // 2,400,000 ticks convert to just under a millisecond.
  const uint64_t t = 2400000;
  // Here t >> 42 is 0, so only the second term counts: 2400000 * 1747626 / 2^22 = 999999.6,
  // truncated. Masking to 42 bits keeps the product under 2^63, as the multiplier is below 2^21.
  EXPECT_EQ((t >> PerfClock::max_cycles_shift) * PerfClock::nsecs_for_max_cycles +
                (((t & PerfClock::max_cycles_mask) * PerfClock::clock_mult) >> PerfClock::clock_shift),
            999999u);
}

TEST_F(PerfClockTest, TrimmedMeanDropsSamplesBeyondOneDeviation) {
  std::array<uint64_t, PerfClock::kSamples> samples;
  samples.fill(3000000);
  // A plain mean would be pulled above 3000000 by this one sample.
  samples[100] = 9000000;
  ASSERT_EQ(PerfClock::CalibrateFromSamples(samples), 0);
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), 3000000u);
}

TEST_F(PerfClockTest, CounterThatDoesNotCountFailsAndChangesNothing) {
  std::array<uint64_t, PerfClock::kSamples> samples{};
  EXPECT_EQ(PerfClock::CalibrateFromSamples(samples), 1);
  samples[5] = 1000;  // first and last still 0
  EXPECT_EQ(PerfClock::CalibrateFromSamples(samples), 1);
  // Still 0 after both failures, the state in which FioNow reads the monotonic clock.
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), 0u);
  EXPECT_EQ(PerfClock::clock_mult, 0u);
  EXPECT_EQ(PerfClock::cycles_start, 0u);
}

TEST_F(PerfClockTest, ParsesFrequencyFromRecordedCpuInfo) {
  const std::string both = "constant_tsc nonstop_tsc";
  // The expected value is in Hz, and 0 means no usable frequency. Fraction digits count down from
  // 100 kHz, so 2394.454 gives 2394454000 and a seventh digit is dropped. A good MHz line still
  // gives 0 unless both flags stand on a flags line within the first 4096 bytes.
  const struct {
    const char* name;
    std::string text;
    int64_t hz;
  } cases[] = {
      {"fraction", CpuInfo("cpu MHz\t\t: 2394.454\n", both), 2394454000},
      {"whole MHz", CpuInfo("cpu MHz\t\t: 2400\n", both), 2400000000},
      {"six fraction digits", CpuInfo("cpu MHz\t\t: 1.000001\n", both), 1000001},
      {"more than six fraction digits truncated", CpuInfo("cpu MHz\t\t: 2394.4541239\n", both),
       2394454123},
      {"sub-MHz", CpuInfo("cpu MHz\t\t: 0.5\n", both), 500000},
      {"over-long value saturates", CpuInfo("cpu MHz\t\t: 99999999999999999999999\n", both),
       std::numeric_limits<int64_t>::max()},
      {"no digits", CpuInfo("cpu MHz\t\t: \n", both), 0},
      {"no cpu MHz line", CpuInfo("", both), 0},
      {"without nonstop_tsc", CpuInfo("cpu MHz\t\t: 2394.454\n", "constant_tsc"), 0},
      {"without constant_tsc", CpuInfo("cpu MHz\t\t: 2394.454\n", "nonstop_tsc"), 0},
      {"no flags line", "cpu MHz\t\t: 2394.454\nconstant_tsc nonstop_tsc\n", 0},
      {"flags past the first 4096 bytes",
       "cpu MHz\t\t: 2394.454\n" + std::string(4096, ' ') + "flags : constant_tsc nonstop_tsc\n",
       0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerfClock::ParseCpuFrequency(c.text), c.hz) << c.name;
  }
}

TEST_F(PerfClockTest, CounterWithoutBothFlagsKeepsTheMonotonicClock) {
  for (const char* flags : {"constant_tsc", "nonstop_tsc", ""}) {
    SCOPED_TRACE(flags);
    // The fixture resets once per test, not per round. The capture is also new in each round, so
    // that exactly two warnings are expected each time.
    ResetClock();
    LogCapture capture;
    PerfClock::InitFromCpuInfo(CpuInfo("cpu MHz\t\t: 2400.000\n", flags));
    EXPECT_EQ(PerfClock::cycles_per_msec.load(), 0u);
    EXPECT_EQ(PerfClock::invariant_cpu_freq, 0);
    EXPECT_THAT(capture.Messages(), ::testing::ElementsAre(kFioWarning, kBrpcWarning));
    const uint64_t before = PerfClock::MonoNow();
    const uint64_t now = PerfClock::FioNow();
    EXPECT_LE(before, now);
    EXPECT_LE(now, PerfClock::MonoNow());
  }
}

TEST_F(PerfClockTest, InvariantCounterIsCalibratedAndTracksTheMonotonicClock) {
  // The text given to InitFromCpuInfo below is made up and claims both flags, but calibration
  // samples the real counter. The real cpuinfo therefore decides whether the test can run.
  if (!PerfClock::HasInvariantTsc(PerfClock::ReadCpuInfo())) {
    GTEST_SKIP() << "this processor's counter is not invariant";
  }
  LogCapture capture;
  PerfClock::InitFromCpuInfo(CpuInfo("cpu MHz\t\t: 2400.000\n", "constant_tsc nonstop_tsc"));
  ASSERT_GT(PerfClock::cycles_per_msec.load(), 0u);
  // Comes from the text's 2400 MHz, whatever the real processor runs at; cycles_per_msec is
  // measured, so it is only checked to be above 0.
  EXPECT_EQ(PerfClock::invariant_cpu_freq, 2400000000);
  EXPECT_TRUE(capture.Records().empty());

  const uint64_t fio_start = PerfClock::FioNow();
  const uint64_t mono_start = PerfClock::MonoNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The two clocks may have different origins, so elapsed times are compared, not readings. Both
  // pairs read FioNow first, which keeps the two spans nearly equal.
  const uint64_t fio_elapsed = PerfClock::FioNow() - fio_start;
  const uint64_t mono_elapsed = PerfClock::MonoNow() - mono_start;
  // Generous bounds: only a broken conversion lands outside them.
  EXPECT_GT(fio_elapsed, mono_elapsed / 2);
  EXPECT_LT(fio_elapsed, mono_elapsed * 2);
}

TEST_F(PerfClockTest, SecondInitDoesNothingWhateverTheFirstFound) {
  PerfClock::Init();
  // Wipes whatever the first Init found, so that work by the second would show: a calibration as a
  // non-zero cycles_per_msec, a fallback as warnings in the capture. The capture starts after the
  // first Init, whose own warnings must not count.
  ResetClock();
  LogCapture capture;
  PerfClock::Init();
  EXPECT_EQ(PerfClock::cycles_per_msec.load(), 0u);
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace plimb::tesk::common
