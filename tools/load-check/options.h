// The option structs of the mihomo proxy types and of proxy groups, as field
// tables for the decoder. Internal to the load check.
#pragma once

#include <string_view>

#include "decoder.h"

namespace ost::loadcheck {

// The option struct that adapter.ParseProxy decodes a proxy of `type` into
// (the "type" key included); null for a type it does not know.
const Schema* ProxyOptions(std::string_view type);
// outboundgroup.GroupCommonOption, with the keys url-test and load-balance read
// beside it (tolerance, strategy).
const Schema& GroupOptions();
// The plugin-opts of a Shadowsocks proxy with plugin v2ray-plugin (obfs tags,
// no key replacer).
const Schema& V2rayPluginOptions();

}  // namespace ost::loadcheck
