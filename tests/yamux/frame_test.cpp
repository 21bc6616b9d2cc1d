// The header codec against bytes written out by hand, and the log text.

#include "yamux/frame.h"

#include <gtest/gtest.h>

namespace ostrel::yamux {
namespace {

TEST(YamuxFrameTest, HeaderBytesAreBigEndianInFieldOrder) {
  const Header header =
      MakeHeader(FrameType::kWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0xa0b0c0d0);
  const HeaderBytes expected = {0x00, 0x01, 0x00, 0x05, 0x01, 0x02,
                                0x03, 0x04, 0xa0, 0xb0, 0xc0, 0xd0};
  EXPECT_EQ(EncodeHeader(header), expected);
  EXPECT_EQ(DecodeHeader(expected), header);
}

TEST(YamuxFrameTest, DecodeKeepsWhatTheEngineMustRefuse) {
  // Unknown versions, types and flags survive decoding, so the engine can
  // name them when it refuses the frame.
  const HeaderBytes bytes = {0x07, 0x09, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1};
  const Header header = DecodeHeader(bytes);
  EXPECT_EQ(header.version, 7);
  EXPECT_EQ(header.type, 9);
  EXPECT_EQ(header.flags, 0xffff);
  EXPECT_EQ(header.streamId, 0xffffffffu);
  EXPECT_EQ(header.length, 1u);
  EXPECT_EQ(EncodeHeader(header), bytes);
}

TEST(YamuxFrameTest, DescribeNamesTypeAndFlags) {
  EXPECT_EQ(DescribeHeader(MakeHeader(FrameType::kData, kFlagACK | kFlagRST, 3, 10)),
            "version=0 type=Data flags=ACK|RST stream=3 length=10");
  EXPECT_EQ(DescribeHeader(MakeHeader(FrameType::kPing, 0, 0, 7)),
            "version=0 type=Ping flags=none stream=0 length=7");
  Header odd = MakeHeader(FrameType::kGoAway, 0x30 | kFlagSYN, 0, 0);
  odd.type = 200;
  EXPECT_EQ(DescribeHeader(odd), "version=0 type=unknown(200) flags=SYN|0x30 stream=0 length=0");
}

}  // namespace
}  // namespace ostrel::yamux
