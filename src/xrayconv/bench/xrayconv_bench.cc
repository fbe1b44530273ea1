// Benchmarks of the Xray import on 4,500 generated outbounds in two shapes: a
// subscription (an array of configurations, ten outbounds each) and one
// configuration holding them all with one balancer.
//   xrayconv_bench                      run the benchmarks
//   xrayconv_bench --write FILE         write the subscription (for timing xray2mihomo)
//   xrayconv_bench --write-single FILE  write the single configuration
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "xrayconv/bench/subscription_gen.h"
#include "xrayconv/convert/convert.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/testutil/fake_converter.h"
#include "xrayconv/xray/model.h"
#include "xrayconv/xrayconv.h"

namespace ost::xrayconv::bench {
namespace {

const std::string& input() {
  static const std::string s = GenerateSubscription(4500);
  return s;
}

const std::string& singleInput() {
  static const std::string s = GenerateSingleConfig(4500);
  return s;
}

void BM_ParseConfigs(benchmark::State& st, const std::string& (*in)()) {
  for (auto _ : st) {
    auto r = xray::ParseConfigs(in());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(in().size()));
}
BENCHMARK_CAPTURE(BM_ParseConfigs, array, &input)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseConfigs, single, &singleInput)->Unit(benchmark::kMillisecond);

// Parse, convert (stand-in protocol table), build and render: the whole path of
// ToMihomoYAML with minimal proxies.
void BM_EndToEnd(benchmark::State& st) {
  for (auto _ : st) {
    auto configs = xray::ParseConfigs(input());
    convert::Options o;
    o.UDP = true;
    auto res = convert::Convert(*configs, o, &testutil::FakeConverterFor);
    auto doc = mihomo::Build(std::move(res->Proxies), res->Groups, res->Selectable(),
                             mihomo::DefaultDocumentOptions());
    auto text = mihomo::Render(doc, {"bench"});
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                       static_cast<int64_t>(input().size()));
}
BENCHMARK(BM_EndToEnd)->Unit(benchmark::kMillisecond);

// ToMihomoYAML with the protocol table as built.
void BM_ToMihomoYAML(benchmark::State& st, const std::string& (*in)()) {
  for (auto _ : st) {
    auto text = ToMihomoYAML(in());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_CAPTURE(BM_ToMihomoYAML, array, &input)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToMihomoYAML, single, &singleInput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ost::xrayconv::bench

int main(int argc, char** argv) {
  const bool array = argc == 3 && std::strcmp(argv[1], "--write") == 0;
  if (array || (argc == 3 && std::strcmp(argv[1], "--write-single") == 0)) {
    const std::string& text =
        array ? ost::xrayconv::bench::input() : ost::xrayconv::bench::singleInput();
    std::ofstream f(argv[2], std::ios::binary);
    f << text;
    std::cout << "wrote " << text.size() << " bytes to " << argv[2] << "\n";
    return f ? 0 : 1;
  }
  std::cout << "input: " << ost::xrayconv::bench::input().size() << " bytes (array), "
            << ost::xrayconv::bench::singleInput().size() << " bytes (single)\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
