// libFuzzer target: a byte stream from a hostile front end, read frame by frame
// exactly as the request loop does (decode, validate, look the method up,
// decode its params, answer). The operations themselves are left out: each
// found method is answered with a failure, so no input touches files or the
// network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/request_loop.h"
#include "base/io.h"
#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ost;
  static constexpr ErrorKind kNotRun{"operation not run"};
  io::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  io::StringWriter out;
  for (int i = 0; i < 64; ++i) {
    ipc::Request req;
    if (!ipc::ReadFrame(in, req)) break;
    if (!ipc::Validate(req)) break;
    const backend::Method* m = backend::FindMethod(req.method);
    backend::Params p;
    backend::Outcome outcome = Error(kNotRun);
    if (m != nullptr && !req.params.empty()) {
      if (auto st = m->decode(req.params, p); !st) outcome = st.error();
    }
    if (!ipc::WritePayload(out, backend::EncodeResponse(backend::MakeResponse(req, outcome)))) {
      break;
    }
    if (m != nullptr && m->endsLoop) break;
  }
  return 0;
}
