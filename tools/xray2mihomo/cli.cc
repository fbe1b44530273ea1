/*
 * Implements the xray2mihomo command. Run parses the flags into Flags, reads all the input from a
 * file or standard input through readAll, and feeds it to a convert::Conversion. It then prints
 * the diagnostics and builds and renders a mihomo document from the result. The order of the
 * checks fixes the exit status: flag, read, parse and empty-input errors give 2, and a strict-mode
 * failure, no converted proxy or a render failure gives 1. A failed write of the output also gives
 * 2.
 */
#include "cli.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "xrayconv/convert/convert.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/xray/model.h"

namespace ost::tools::xray2mihomo {
namespace {

namespace convert = ost::xrayconv::convert;
namespace mihomo = ost::xrayconv::mihomo;
namespace xray = ost::xrayconv::xray;

constexpr int kExitOK = 0;
constexpr int kExitNoProxies = 1;
// Also used for a failed write to standard output, not only for bad input.
constexpr int kExitBadInput = 2;

// `opts` carries the conversion switches that go straight to convert::Conversion. The other fields
// only steer Run.
struct Flags {
  convert::Options opts;
  bool proxiesOnly = false;
  bool quiet = false;
  bool help = false;
  std::string input;  // empty or "-": standard input
};

// Exact, case-sensitive spellings only: "True" or "Y" gives nullopt, which the caller reports as
// an invalid boolean.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return std::nullopt;
}

// Go-style flags: -name or --name, values as -name=value or -name value; boolean
// flags take no separate value (-udp=false turns one off).
bool parseFlags(const std::vector<std::string>& args, Flags& f, std::ostream& err) {
  // Set by "--": every later argument is positional, even one that starts with a dash.
  bool positionalOnly = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than 2 characters, so it is taken as the input name, which Run reads
    // as standard input. A second positional argument is an error.
    if (positionalOnly || a.size() < 2 || a[0] != '-') {
      if (!f.input.empty()) {
        err << "xray2mihomo: more than one input file given\n";
        return false;
      }
      f.input = a;
      continue;
    }
    if (a == "--") {
      positionalOnly = true;
      continue;
    }
    // One or two leading dashes are stripped; "---x" leaves the name "-x", which is then an
    // unknown flag.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // The split is at the first '=', so "-name-prefix=a=b" gives the name "name-prefix" and the
    // value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool* boolTarget = nullptr;
    std::string* textTarget = nullptr;
    if (name == "udp")
      boolTarget = &f.opts.UDP;
    else if (name == "skip-cert-verify")
      boolTarget = &f.opts.SkipCertVerify;
    else if (name == "strict")
      boolTarget = &f.opts.Strict;
    else if (name == "proxies-only")
      boolTarget = &f.proxiesOnly;
    else if (name == "quiet" || name == "q")
      boolTarget = &f.quiet;
    else if (name == "help" || name == "h")
      boolTarget = &f.help;
    else if (name == "client-fingerprint")
      textTarget = &f.opts.ClientFingerprint;
    else if (name == "name-prefix")
      textTarget = &f.opts.NamePrefix;
    else if (name == "balancer-type")
      textTarget = &f.opts.BalancerGroupType;
    else {
      err << "xray2mihomo: unknown flag -" << name << " (see -help)\n";
      return false;
    }
    // A boolean flag never takes the next argument: in "-udp false", the flag turns UDP on and
    // "false" becomes the input file name.
    if (boolTarget != nullptr) {
      if (!value) {
        *boolTarget = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        err << "xray2mihomo: invalid boolean value \"" << *value << "\" for -" << name << "\n";
        return false;
      }
      *boolTarget = *b;
      continue;
    }
    // A text flag without "=" takes the next argument whatever it is, so "-name-prefix -q" sets
    // the prefix to "-q".
    if (!value) {
      if (i + 1 >= args.size()) {
        err << "xray2mihomo: flag -" << name << " needs a value\n";
        return false;
      }
      value = args[++i];
    }
    *textTarget = *value;
  }
  return true;
}

bool readAll(std::istream& s, std::string& out) {
  out.clear();
  std::streambuf* buf = s.rdbuf();
  // A file tells how much is left to read, so its text is read into one buffer
  // of the right size; whatever follows (a pipe, a file that grew) is appended.
  const auto here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here != std::streampos(-1)) {
    const auto end = buf->pubseekoff(0, std::ios::end, std::ios::in);
    // The buffer is sized in one step only when seeking back restored the position and there are
    // bytes left.
    if (end != std::streampos(-1) && buf->pubseekpos(here, std::ios::in) == here && end > here) {
      out.resize(static_cast<size_t>(end - here));
      const std::streamsize n = buf->sgetn(out.data(), static_cast<std::streamsize>(out.size()));
      // sgetn may return fewer bytes than the size, for example when the file shrank; the string
      // is cut to what was read.
      out.resize(static_cast<size_t>(std::max<std::streamsize>(n, 0)));
    }
  }
  // 64 KiB per read; this loop also picks up anything after the sized read.
  char chunk[1 << 16];
  while (true) {
    const std::streamsize n = buf->sgetn(chunk, sizeof chunk);
    // sgetn returns 0 at end of input, which ends the loop.
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  // Reaching end of input is not a failure; only a bad stream is.
  return !s.bad();
}

}  // namespace

// The exit-status paragraph matches the constants above, except that a failed output write also
// returns 2.
std::string HelpText() {
  return R"(Usage: xray2mihomo [flags] [file]

Converts an Xray client configuration (one configuration, an array of them,
either one Base64-wrapped; comments and trailing commas allowed) into a
complete mihomo configuration. Reads the file, or standard input when no file
or "-" is given; writes the mihomo YAML to standard output and one line per
diagnostic ("skipped: ..." or "warning: ...") to standard error.

Flags (-name or --name; values as -name=value or -name value):
  -udp[=false]              write udp: true on every proxy (default true)
  -skip-cert-verify         set skip-cert-verify: true wherever TLS is written
  -client-fingerprint NAME  client fingerprint when the source names none
  -name-prefix TEXT         put TEXT before every proxy and group name
  -strict                   stop at the first outbound that cannot be converted
  -balancer-type TYPE       group type for Xray balancers: url-test (default),
                            load-balance, fallback or select
  -proxies-only             write only the proxies list
  -quiet, -q                do not print diagnostics
  -help, -h                 show this text

Exit status: 0 when at least one proxy was produced, 1 when none was (or
-strict stopped the conversion), 2 when the input could not be read or is not
Xray configuration, or the command line is wrong.
)";
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  Flags f;
  // UDP is on before the flags are read, so only -udp=false (or another false spelling) can turn
  // it off.
  f.opts.UDP = true;
  // Flag errors come before help: "-bogus -h" returns 2 and prints no help.
  if (!parseFlags(args, f, err)) return kExitBadInput;
  if (f.help) {
    out << HelpText();
    return kExitOK;
  }

  std::string data;
  if (f.input.empty() || f.input == "-") {
    if (!readAll(in, data)) {
      err << "xray2mihomo: cannot read standard input\n";
      return kExitBadInput;
    }
  } else {
    std::ifstream file(f.input, std::ios::binary);
    // Both an open failure and a read failure give the same "cannot read" message.
    if (!file || !readAll(file, data)) {
      err << "xray2mihomo: cannot read " << f.input << "\n";
      return kExitBadInput;
    }
  }

  // Each configuration is converted as soon as it is read and then dropped;
  // errors keep their order of precedence: unreadable input, no
  // configuration, then a strict-mode conversion failure.
  convert::Conversion conv(f.opts);
  // Returns how many configurations were read, or an error when the input is not Xray
  // configuration.
  auto count = conv.AddInput(data);
  if (!count) {
    err << "xray2mihomo: not Xray configuration: " << count.error().Text() << "\n";
    return kExitBadInput;
  }
  // Input that parses but holds nothing, such as "null", is treated as bad input (2) rather than
  // as "no proxies".
  if (*count == 0) {
    err << "xray2mihomo: the input holds no Xray configuration\n";
    return kExitBadInput;
  }
  // Set only when -strict stopped at an outbound; exit 1 before any diagnostics are printed.
  if (conv.Failure()) {
    err << "xray2mihomo: " << conv.Failure()->Text() << "\n";
    return kExitNoProxies;
  }
  // Swapping with an empty string frees the input's memory before the document is built.
  std::string().swap(data);  // the input is no longer needed
  convert::Result res = conv.Finish();
  if (!f.quiet) {
    for (const auto& d : res.Diagnostics) err << d.String() << "\n";
  }
  // Read before the proxies are moved out of `res` below.
  const int converted = res.Converted;
  if (converted == 0) {
    err << "xray2mihomo: no proxy could be converted\n";
    return kExitNoProxies;
  }
  mihomo::DocumentOptions docOpts = mihomo::DefaultDocumentOptions();
  docOpts.ProxiesOnly = f.proxiesOnly;
  // Computed before res.Proxies is moved into Build, while `res` is still whole.
  const auto selectable = res.Selectable();
  const auto doc = mihomo::Build(std::move(res.Proxies), res.Groups, selectable, docOpts);
  // The one-line header passed in is written as a comment at the top of the document.
  auto text = mihomo::Render(doc, {"Сконвертировано из Xray клиентом Ostrelune"});
  if (!text) {
    err << "xray2mihomo: " << text.error().Text() << "\n";
    return kExitNoProxies;
  }
  out << *text;
  out.flush();
  // Output written into a closed pipe is reported with status 2 even though the conversion
  // succeeded.
  if (!out) {
    err << "xray2mihomo: cannot write the output\n";
    return kExitBadInput;
  }
  return kExitOK;
}

}  // namespace ost::tools::xray2mihomo
