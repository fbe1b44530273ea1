/*
 * Tests the IPC frame layer: header length bounds and byte order, stream errors on truncated
 * input, request decoding including type errors and invalid Unicode, Validate's field limits, and
 * the bytes and key order that WriteFrame and ToJson produce. Frame builds a raw frame whose
 * header may claim a length different from the payload it carries, so malformed streams can be
 * made. io::StringReader and io::StringWriter serve as the connection, and the writer also counts
 * write calls.
 */
#include "ipc/frame.h"

#include <gtest/gtest.h>

namespace ost::ipc {
namespace {

// n is written little-endian whatever the payload's size, so a shorter payload makes a truncated
// frame.
std::string Frame(uint32_t n, std::string_view payload) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(payload);
  return out;
}

TEST(FrameTest, LengthBounds) {
  {
    io::StringReader r(Frame(0, ""));
    // A zero length is a frame-size error, not an empty payload.
    EXPECT_TRUE(ReadFramePayload(r).error().Is(kErrFrameSize));
  }
  {
    // One byte over kMaxFrame fails on the header alone, so the byte behind it is never read.
    io::StringReader r(Frame(kMaxFrame + 1, "x"));
    EXPECT_TRUE(ReadFramePayload(r).error().Is(kErrFrameSize)) << "payload is not read";
  }
  {
    // Exactly kMaxFrame bytes is the largest payload accepted.
    const std::string big(kMaxFrame, ' ');
    io::StringReader r(Frame(kMaxFrame, big));
    auto p = ReadFramePayload(r);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->size(), kMaxFrame);
  }
  {
    io::StringReader r(std::string("\x10\x00\x00\x00", 4) + std::string(16, 'a'));
    EXPECT_EQ(ReadFramePayload(r)->size(), 16u) << "little-endian";
  }
}

TEST(FrameTest, TruncatedStreamsGiveStreamErrors) {
  struct Case {
    const char* name;
    std::string data;
    const ErrorKind* want;
  };
  // No bytes at all give plain EOF; running out inside the header or the payload gives unexpected
  // EOF, and never a frame-size error.
  const Case cases[] = {
      {"empty", "", &kErrEOF},
      {"inside header", std::string("\x05\x00", 2), &kErrUnexpectedEOF},
      {"inside payload", Frame(5, "ab"), &kErrUnexpectedEOF},
  };
  for (const auto& tc : cases) {
    io::StringReader r(tc.data);
    auto p = ReadFramePayload(r);
    ASSERT_FALSE(p.has_value()) << tc.name;
    EXPECT_TRUE(p.error().Is(*tc.want)) << tc.name << ": " << p.error().Text();
    EXPECT_FALSE(p.error().Is(kErrFrameSize)) << tc.name;
  }
}

TEST(FrameTest, DecodeRequest) {
  Request r;
  ASSERT_TRUE(
      DecodeRequest(R"({"version":1,"id":"a","method":"m","params":{"x":[1,2]},"zz":0})", r));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.params, R"({"x":[1,2]})");
  // Decoding resets out first, so the version from the previous call does not carry over.
  ASSERT_TRUE(DecodeRequest(R"({"id":"a","method":"m","params":null})", r));
  EXPECT_EQ(r.version, 0) << "missing version reads as 0";
  EXPECT_TRUE(r.params.empty()) << "null params count as none";
  // The inputs fail in different ways: incomplete JSON, version as a string, a fractional version,
  // id as a number, an array at the top, and a version too large for int64.
  for (const char* bad : {"{", R"({"version":"1"})", R"({"version":1.5})", R"({"id":5})", "[1]",
                          R"({"version":99999999999999999999})"}) {
    Request x;
    EXPECT_FALSE(DecodeRequest(bad, x).has_value()) << bad;
  }
}

// The front end may send a lone surrogate (NTFS allows one in a file name) or a
// stray byte: the request decodes with U+FFFD in its place and gets an answer.
TEST(FrameTest, DecodeRequestReplacesInvalidUnicode) {
  Request r;
  ASSERT_TRUE(
      DecodeRequest("{\"version\":1,\"id\":\"i\xff\",\"method\":\"profiles.addLocal\","
                    "\"params\":{\"path\":\"C:\\\\a\\ud800.yaml\",\"name\":\"n\xc3\"}}",
                    r));
  EXPECT_EQ(r.id, "i\uFFFD");
  // The replaced id still holds 1 to 128 bytes, so the request passes Validate and can be
  // answered.
  EXPECT_TRUE(Validate(r).has_value());
  auto params = json::Parse(r.params);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ((*params)["path"], "C:\\a\uFFFD.yaml");
  EXPECT_EQ((*params)["name"], "n\uFFFD");
}

TEST(FrameTest, Validate) {
  struct Case {
    const char* name;
    Request r;
    bool valid;
  };
  // Limits are inclusive byte counts: 64 letters plus a two-byte Cyrillic letter is 66 bytes and
  // valid, while 127 plus two is 129 and invalid.
  const Case cases[] = {
      {"ok", {1, "a", "m", ""}, true},
      {"id 128", {1, std::string(128, 'i'), "m", ""}, true},
      {"id 129", {1, std::string(129, 'i'), "m", ""}, false},
      {"method 64", {1, "a", std::string(64, 'm'), ""}, true},
      {"method 65", {1, "a", std::string(65, 'm'), ""}, false},
      {"empty id", {1, "", "m", ""}, false},
      {"empty method", {1, "a", "", ""}, false},
      {"version 0", {0, "a", "m", ""}, false},
      {"version 2", {2, "a", "m", ""}, false},
      {"bytes not chars", {1, std::string(64, 'a') + "ж", "m", ""}, true},
      {"129 bytes in chars", {1, std::string(127, 'a') + "ж", "m", ""}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(Validate(tc.r).has_value(), tc.valid) << tc.name;
}

TEST(FrameTest, WriteFrame) {
  io::StringWriter w;
  Response resp;
  resp.id = "x";
  ASSERT_TRUE(WriteFrame(w, ToJson(resp)));
  EXPECT_EQ(w.writes, 2) << "header and payload are two writes";
  // The payload is 22 bytes; result and error are absent, so only version and id are written.
  EXPECT_EQ(w.out, Frame(22, R"({"version":1,"id":"x"})"));

  io::StringWriter big;
  // Dumped as JSON, this string gains two quotes and so is two bytes over the limit.
  json::OrderedJson j = std::string(kMaxFrame, 'a');
  EXPECT_TRUE(WriteFrame(big, j).error().Is(kErrFrameSize));
  EXPECT_TRUE(big.out.empty()) << "nothing is written";

  io::StringWriter bad;
  resp.id = std::string("\xff");
  // Invalid UTF-8 in a field is replaced with U+FFFD when dumped, rather than failing the write.
  ASSERT_TRUE(WriteFrame(bad, ToJson(resp))) << "invalid UTF-8 is replaced, never fatal";
  EXPECT_NE(bad.out.find("\uFFFD"), std::string::npos);
}

TEST(FrameTest, EventAndErrorKeyOrder) {
  Event e{1, 7, "snapshot-invalidated"};
  // Keys follow ToJson's insertion order, not alphabetical order.
  EXPECT_EQ(json::Dump(ToJson(e)), R"({"version":1,"sequence":7,"event":"snapshot-invalidated"})");
  Response r;
  r.id = "q";
  r.error = ErrorRecord{"operation_failed", "m"};
  EXPECT_EQ(json::Dump(ToJson(r)),
            R"({"version":1,"id":"q","error":{"code":"operation_failed","message":"m"}})");
}

}  // namespace
}  // namespace ost::ipc
