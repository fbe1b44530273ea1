// A stand-in for the core executable that only answers its version query
// (`-v`), for the tests of the runtime assets. Tests pad a copy of it to the
// size the engine expects of a core and may append a line
// "\nFAKE_CORE_MODE=<mode>\n" to the copy, which the program reads from the
// end of its own file, so the behaviour travels with the copy:
//   (none)        prints "Mihomo Meta v1.19.31 linux amd64 with go1.24.0 ..." and exits 0
//   hang          sleeps for a minute (the caller's time limit must end it)
//   fail          prints "boom" on standard error and exits 2
//   silent        prints nothing and exits 0
//   flood         prints 1 MiB of text and exits 0
//   print <text>  prints <text> and exits 0
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "-v") {
    std::fputs("fake core: only -v is supported\n", stderr);
    return 64;
  }
  std::string mode;
  {
    std::ifstream in(argv[0], std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    const std::streamoff from = size > 4096 ? size - 4096 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.seekg(from);
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    const std::string key = "\nFAKE_CORE_MODE=";
    if (const size_t at = tail.rfind(key); at != std::string::npos) {
      const size_t start = at + key.size();
      const size_t end = tail.find('\n', start);
      mode = tail.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  if (mode.empty()) {
    std::fputs("Mihomo Meta v1.19.31 linux amd64 with go1.24.0 Sat Mar 1 00:00:00 UTC 2025\n",
               stdout);
    return 0;
  }
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "fail") {
    std::fputs("boom\n", stderr);
    return 2;
  }
  if (mode == "silent") return 0;
  if (mode == "flood") {
    std::string text;
    for (int i = 0; i < 1024; ++i) text += std::string(1023, 'x') + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (mode.rfind("print ", 0) == 0) {
    std::fwrite(mode.data() + 6, 1, mode.size() - 6, stdout);
    return 0;
  }
  std::fprintf(stderr, "fake core: unknown mode %s\n", mode.c_str());
  return 65;
}
