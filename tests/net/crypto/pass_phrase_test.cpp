#include "net/crypto/pass_phrase.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Torvex::Crypto::PassPhrase;

TEST(PassPhraseTest, ReadsOneTrimmedLineFromAPipe) {
  const struct {
    std::string input;
    bool ok;
    std::string pass;
  } cases[] = {
      {"open sesame\nnext line\n", true, "open sesame"},
      {"  padded\t\r\n", true, "padded"},
      {"no line end", true, "no line end"},
      {"\n", true, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(in[1]);
    std::string pass = "old";
    EXPECT_EQ(PassPhrase::read("Pass: ", pass, in[0], out[1]), c.ok) << c.input;
    EXPECT_EQ(pass, c.pass);
    close(out[1]);
    char prompt[16] = {};
    EXPECT_EQ(read(out[0], prompt, sizeof prompt), 6);
    EXPECT_STREQ(prompt, "Pass: ");
    close(in[0]);
    close(out[0]);
  }
}

// Reads what the terminal shows until `marker` appears or `wait` passes.
std::string screen_until(int master, const std::string& marker, std::chrono::milliseconds wait) {
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (screen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  return screen;
}

TEST(PassPhraseTest, TerminalDoesNotEchoThePassPhraseAndGetsItsEchoBack) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  std::string pass;
  bool ok = false;
  std::thread reader([&] { ok = PassPhrase::read("Enter: ", pass, slave, slave); });
  // The prompt shows once echo is off; typing before that would be echoed.
  EXPECT_NE(screen_until(master, "Enter: ", std::chrono::seconds(2)).find("Enter: "), std::string::npos);
  ASSERT_EQ(write(master, "hush hush\n", 10), 10);
  reader.join();
  // Anything echoed was put on the screen before the reader got the line.
  const std::string after = screen_until(master, "hush", std::chrono::milliseconds(100));
  EXPECT_TRUE(ok);
  EXPECT_EQ(pass, "hush hush");
  EXPECT_EQ(after.find("hush"), std::string::npos) << after;

  termios restored{};
  ASSERT_EQ(tcgetattr(slave, &restored), 0);
  EXPECT_EQ(restored.c_lflag, before.c_lflag);
  close(master);
  close(slave);
}

TEST(PassPhraseTest, WipeEmptiesTheText) {
  std::string pass = "secret";
  PassPhrase::wipe(pass);
  EXPECT_TRUE(pass.empty());
}

}  // namespace
