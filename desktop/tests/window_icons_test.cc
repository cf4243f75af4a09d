/*
 * Reads the embedded icons' PNG headers directly, without decoding any image.
 */
#include "window_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tq::host {
namespace {

// Going through `uint8_t` stops a signed char from sign-extending. Bytes 0, 0, 0, 16 give 16.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

TEST(WindowIcons, SquarePngsFromSmallToLarge) {
  const auto& icons = window_icon_pngs();
  ASSERT_FALSE(icons.empty());
  uint32_t previous = 0;
  for (std::string_view png : icons) {
    // The 8-byte signature plus the 25-byte IHDR chunk make 33, which keeps the reads below in
    // bounds.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const uint32_t width = be32(png, 16), height = be32(png, 20);
    EXPECT_EQ(width, height);
    EXPECT_GT(width, previous) << "sizes ascend, each once";
    previous = width;
  }
  // The title bar's size and one large enough for a task switcher.
  EXPECT_EQ(be32(icons.front(), 16), 16u);
  EXPECT_GE(be32(icons.back(), 16), 128u);
}

}  // namespace
}  // namespace tq::host
