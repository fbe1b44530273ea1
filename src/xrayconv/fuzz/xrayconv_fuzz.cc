// libFuzzer target: any input goes through ParseConfigs and the conversion, once
// with the real protocol converters and once with a stand-in table that turns
// every outbound into a proxy (so naming and groups see every input); on every
// input that converts, the document must read back (libyaml) to exactly the
// proxy and group names that went in. ToMihomoYAML runs on the same bytes and
// must never crash; its output, when there is one, must read back too. The
// conversion fed while reading must give what the conversion of the parsed
// configurations gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xrayconv/convert/convert.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/testutil/fake_converter.h"
#include "xrayconv/testutil/yaml_readback.h"
#include "xrayconv/xray/model.h"
#include "xrayconv/xrayconv.h"

namespace {

using namespace ost::xrayconv;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkDocument(const std::string& yaml, const convert::Result* res) {
  auto back = testutil::ReadBack(yaml);
  check(back.has_value());
  if (res == nullptr) return;
  const auto* proxies = back->Find("proxies");
  check(proxies != nullptr && proxies->items.size() == res->Proxies.size());
  for (size_t i = 0; i < proxies->items.size(); ++i) {
    const auto* n = proxies->items[i].Find("name");
    check(n != nullptr && n->text == *res->Proxies[i].Get("name")->As<std::string>());
  }
  const auto* groups = back->Find("proxy-groups");
  check(groups != nullptr && groups->items.size() == res->Groups.size() + 2);
  for (size_t i = 0; i < res->Groups.size(); ++i) {
    check(groups->items[i].Find("name")->text == res->Groups[i].Name);
    const auto* members = groups->items[i].Find("proxies");
    check(members != nullptr && members->items.size() == res->Groups[i].Members.size());
    for (size_t m = 0; m < members->items.size(); ++m) {
      check(members->items[m].text == res->Groups[i].Members[m]);
    }
  }
}

// Converting while reading (outbounds converted one at a time as they are
// read) gives the proxies, groups and diagnostics of converting the parsed
// configurations.
void checkSameAsRead(std::string_view input, const convert::Options& opts,
                     convert::ConverterLookup lookup, const convert::Result& want, size_t configs) {
  convert::Conversion conv(opts, lookup);
  auto n = conv.AddInput(input);
  check(n.has_value() && *n == configs && !conv.Failure());
  const convert::Result got = conv.Finish();
  check(got.Proxies.size() == want.Proxies.size() && got.Groups.size() == want.Groups.size() &&
        got.Diagnostics.size() == want.Diagnostics.size());
  for (size_t i = 0; i < got.Proxies.size(); ++i) {
    check(*got.Proxies[i].Get("name")->As<std::string>() ==
          *want.Proxies[i].Get("name")->As<std::string>());
  }
  for (size_t i = 0; i < got.Groups.size(); ++i) {
    check(got.Groups[i].Name == want.Groups[i].Name &&
          got.Groups[i].Members == want.Groups[i].Members);
  }
  for (size_t i = 0; i < got.Diagnostics.size(); ++i) {
    check(got.Diagnostics[i].String() == want.Diagnostics[i].String());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto yaml = ToMihomoYAML(input)) checkDocument(*yaml, nullptr);

  auto configs = xray::ParseConfigs(input);
  if (!configs) return 0;
  convert::Options opts;
  opts.UDP = true;
  opts.NamePrefix = size % 2 ? "" : "p: ";
  for (auto lookup : {&convert::ConverterFor, &testutil::FakeConverterFor}) {
    auto res = convert::Convert(*configs, opts, lookup);
    if (!res) continue;
    checkSameAsRead(input, opts, lookup, *res, configs->size());
    if (res->Proxies.empty()) continue;
    auto doc = mihomo::Build(res->Proxies, res->Groups, res->Selectable(),
                             mihomo::DefaultDocumentOptions());
    auto text = mihomo::Render(doc, {"fuzz"});
    check(text.has_value());
    checkDocument(*text, &*res);
  }
  return 0;
}
