// libFuzzer target: a byte stream from a hostile front end, read frame by frame
// exactly as the request loop does (decode, validate, params, dispatch, answer).
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/backend.h"
#include "backend/request_loop.h"
#include "base/io.h"
#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ost;
  static auto service = backend::NewUnavailableService();
  io::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  io::StringWriter out;
  for (int i = 0; i < 64; ++i) {
    ipc::Request req;
    if (!ipc::ReadFrame(in, req)) break;
    if (!ipc::Validate(req)) break;
    backend::Params p;
    (void)backend::DecodeParams(req.params, p);
    bool shutdown = false;
    ipc::Response resp = backend::Dispatch(*service, req, Context(), &shutdown);
    if (!ipc::WriteFrame(out, ipc::ToJson(resp))) break;
    if (shutdown) break;
  }
  return 0;
}
