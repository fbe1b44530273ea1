// Test helper for the protocol converters: an outbound decoded from JSON text
// and a converter state whose options and result the test can inspect.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "xrayconv/convert/convert.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::testutil {

// Decodes one outbound object; fails the test when the text does not decode.
inline xray::Outbound ParseOutbound(std::string_view jsonText) {
  xray::Outbound ob;
  auto j = ost::json::Parse(jsonText);
  EXPECT_TRUE(j.has_value()) << jsonText;
  if (!j) return ob;
  auto st = xray::Decode(*j, ob);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return ob;
}

// A converter state with the source label set, as the driver leaves it.
struct ConverterFixture {
  convert::Options opts;
  convert::Result res;
  convert::Converter conv{opts, res};

  ConverterFixture() { conv.setSource("config[0].outbounds[0]"); }
  explicit ConverterFixture(convert::Options o) : opts(std::move(o)) {
    conv.setSource("config[0].outbounds[0]");
  }

  // The diagnostics' messages, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& d : res.Diagnostics) out.push_back(d.Message);
    return out;
  }
};

}  // namespace ost::xrayconv::testutil
