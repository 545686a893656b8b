// The simulator's command line and its payload check.
#include <gtest/gtest.h>

#include <random>

#include "platform/device/text_encoding.h"
#include "sim_options.h"
#include "sim_payload.h"

namespace sim {
namespace {

// Takes the arguments by value because argv needs writable char pointers. They point into the
// strings of args, so they are good for the length of the ParseOptions call and no longer.
bool Parse(std::vector<std::string> args, Options* options, bool* help, std::string* error) {
  static char program[] = "tarnmail-sim";
  std::vector<char*> argv = {program};
  for (std::string& arg : args) argv.push_back(&arg[0]);
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, help, error);
}

TEST(SimOptions, ParsesEveryOption) {
  Options options;
  bool help = false;
  std::string error;
  // Mixes the accepted spellings: a short option with its value next, a long one with its value
  // next, and a long one joined by an equals sign. The value 4.21 is split at the dot into major 4
  // and minor 21.
  ASSERT_TRUE(Parse(
      {"-n", "7", "--size=9", "-f", "mime,attachment", "--partial", "0.5", "-F", "0.1",
       "--clock=real", "-S", "42", "-w", "3", "-t", "1000", "-o", "4.21", "--faults-until=300000"},
      &options, &help, &error))
      << error;
  EXPECT_FALSE(help);
  EXPECT_EQ(options.messages, 7u);
  EXPECT_EQ(options.payloadSize, 9u);
  EXPECT_EQ(options.forms, (std::vector<Form>{Form::kRawMime, Form::kAttachment}));
  EXPECT_DOUBLE_EQ(options.partialShare, 0.5);
  EXPECT_DOUBLE_EQ(options.faultShare, 0.1);
  EXPECT_FALSE(options.virtualClock);
  EXPECT_EQ(options.seed, 42u);
  EXPECT_EQ(options.inFlight, 3u);
  EXPECT_EQ(options.timeoutMs, 1000u);
  EXPECT_EQ(options.osMajor, 4u);
  EXPECT_EQ(options.osMinor, 21u);
  EXPECT_EQ(options.faultsUntilMs, 300000u);
  // The word all stands for the five forms, and asking for help is still a successful parse that
  // sets the flag.
  ASSERT_TRUE(Parse({"--forms", "all", "--help"}, &options, &help, &error));
  EXPECT_TRUE(help);
  EXPECT_EQ(options.forms.size(), 5u);
  EXPECT_NE(Usage("tarnmail-sim").find("--faults"), std::string::npos);
}

TEST(SimOptions, OutputFlagsAndTheTimeoutInForce) {
  Options options;
  bool help = false;
  std::string error;
  ASSERT_TRUE(Parse({"--json", "-q"}, &options, &help, &error)) << error;
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.quiet);
  ASSERT_TRUE(Parse({"-j", "--quiet"}, &options, &help, &error)) << error;
  EXPECT_TRUE(options.json && options.quiet);
  // With no timeout given, the clock decides: 600000 by default and 120000 once the virtual clock
  // is off. An explicit value, here 5, wins over both.
  EXPECT_EQ(TimeoutMs(Options{}), 600000u);
  options = Options{};
  options.virtualClock = false;
  EXPECT_EQ(TimeoutMs(options), 120000u);
  options.timeoutMs = 5;
  EXPECT_EQ(TimeoutMs(options), 5u);
}

TEST(SimOptions, RefusesBadCommandLines) {
  // Covers a missing value, zero, text that is no number, shares outside 0 to 1, an empty list and
  // trailing characters as in 0.1x. 99999999999 is too large for 32 bits.
  const std::vector<std::vector<std::string>> bad = {
      {"-n"},        {"-n", "0"},           {"-n", "x"},    {"--forms", "pdf"},
      {"-p", "1.5"}, {"-F", "-0.1"},        {"-c", "fast"}, {"--bogus", "1"},
      {"-w", "65"},  {"-s", "99999999999"}, {"--forms="},   {"-p", "0.1x"},
  };
  Options options;
  bool help = false;
  std::string error;
  EXPECT_FALSE(Parse({"--bogus"}, &options, &help, &error));
  EXPECT_EQ(error, "unknown option --bogus");
  for (const std::vector<std::string>& args : bad) {
    // Emptied each time so that the check below sees a message written for this command line and
    // not one left from the last.
    error.clear();
    EXPECT_FALSE(Parse(args, &options, &help, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimPayload, ChecksEveryByteAndTheKind) {
  std::mt19937 random(5);
  const Payload body = MakePayload(3, Form::kUtf16Body, 200, random);
  const std::string wide = device::Utf16ToBytes(body.framed);
  std::string why;
  // The third argument is the kind and has to fit the form: the UTF-16 body passes as 1, and the
  // same bytes fail as 0.
  EXPECT_TRUE(CheckPayload(body, wide, 1, &why)) << why;
  EXPECT_FALSE(CheckPayload(body, wide, 0, &why));
  std::string flipped = wide;
  // Flips the lowest bit of one byte. The length stays the same, so a check of the size alone
  // would miss it.
  flipped[100] ^= 1;
  EXPECT_FALSE(CheckPayload(body, flipped, 1, &why));
  EXPECT_NE(why.find("differs"), std::string::npos);

  const Payload eight = MakePayload(4, Form::kRawMime, 200, random);
  EXPECT_TRUE(CheckPayload(eight, device::Utf16ToUtf8(eight.framed), 0, &why)) << why;
  EXPECT_FALSE(CheckPayload(eight, device::Utf16ToUtf8(eight.framed).substr(1), 0, &why));

  const Payload html = MakePayload(5, Form::kHtml, 50, random);
  // An HTML payload is accepted in two encodings, each under its own kind: UTF-8 bytes as 2 and
  // UTF-16 bytes as 3.
  EXPECT_TRUE(CheckPayload(html, device::Utf16ToUtf8(html.framed), 2, &why));
  EXPECT_TRUE(CheckPayload(html, device::Utf16ToBytes(html.framed), 3, &why));

  const Payload attachment = MakePayload(6, Form::kAttachment, 300, random);
  EXPECT_EQ(attachment.bytes.size(), 300u);
  EXPECT_TRUE(CheckPayload(attachment, attachment.bytes, 4, &why));
  EXPECT_FALSE(CheckPayload(attachment, attachment.bytes + "x", 4, &why));
}

TEST(SimPayload, BodyTextAvoidsWhatTheRoadCannotCarry) {
  std::mt19937 random(6);
  for (int i = 0; i < 20; ++i) {
    const Payload payload =
        MakePayload(static_cast<std::uint32_t>(i), Form::k8BitBody, 500, random);
    // Cuts 34 characters of framing from each end; substr takes a length, hence 68 for both.
    const std::u16string text = payload.framed.substr(34, payload.framed.size() - 68);
    EXPECT_EQ(text.find_first_of(u"<>&#\r\n"), std::u16string::npos);
    EXPECT_NE(payload.body.find(payload.framed), std::u16string::npos);
  }
}

}  // namespace
}  // namespace sim
