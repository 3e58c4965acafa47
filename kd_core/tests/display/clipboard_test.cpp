// Copying to the X clipboard through SDL on the test's own display.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "utils/follow_link.hpp"

namespace {

TEST(Clipboard, CopiedTextCanBeReadBackAndStopsAtANul) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  auto read_back = [] {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    SDL_free(t);
    return s;
  };
  EXPECT_TRUE(kd_core::utils::copy_to_clipboard("Hello World"));
  EXPECT_EQ(read_back(), "Hello World");
  EXPECT_TRUE(kd_core::utils::copy_to_clipboard(std::string("ab\0cd", 5)));
  EXPECT_EQ(read_back(), "ab");
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
