#include "xrayconv/xrayconv.h"

#include <mutex>

#include "base/format.h"
#include "xrayconv/convert/convert.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& logFn() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

void logWarning(const std::string& line) {
  std::lock_guard lock(logMu());
  if (logFn()) logFn()(line);
}

}  // namespace

void SetWarningLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(logMu());
  logFn() = std::move(log);
}

bool LooksLikeXray(std::string_view input) {
  auto count = xray::ForEachConfig(input, [](xray::Config&) {});
  return count && *count > 0;
}

Result<std::string> ToMihomoYAML(std::string_view input) {
  convert::Options opts;
  opts.UDP = true;
  // Each configuration is converted as soon as it is read and then dropped, so
  // the records of a large subscription are never all held at once.
  convert::Conversion conv(opts);
  auto count = conv.AddInput(input);
  if (!count) return Errorf("не похоже на Xray-конфигурацию: %w", count.error());
  if (*count == 0) return Error("в данных нет Xray-конфигураций");
  if (conv.Failure()) return *conv.Failure();
  convert::Result res = conv.Finish();
  // The user sees why a node is missing or changed in the application log.
  for (const auto& d : res.Diagnostics) logWarning("Xray import: " + d.String());
  if (res.Proxies.empty()) return Error("не удалось сконвертировать ни одного узла");
  const auto selectable = res.Selectable();
  const auto doc = mihomo::Build(std::move(res.Proxies), res.Groups, selectable,
                                 mihomo::DefaultDocumentOptions());
  return mihomo::Render(doc, {"Сконвертировано из Xray клиентом Ostrelune"});
}

}  // namespace ost::xrayconv
