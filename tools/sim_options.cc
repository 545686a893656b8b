/*
 * Turns a command line into an Options struct, and supplies the help text, the forms' names and
 * the time-out in effect. ParseOptions walks argv once from left to right, splits each option into
 * a name and a value, and passes most values to one of three strict parsers that refuse anything
 * they cannot read in full. ParseForms compares its input with FormName, so the words accepted
 * here are the words the reports print. A failed parse can leave Options partly changed, so the
 * result counts only after ParseOptions returns true.
 */
#include "sim_options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace sim {
namespace {

// Takes plain decimal digits only: no sign, space or prefix. With ten characters at most, v stays
// below 10^10 and cannot overflow 64 bits, so the limit is tested before narrowing: "4294967296"
// is refused and does not wrap to 0. *value is untouched on failure.
bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint32_t* value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// The copy gives strtod the terminating null that a string_view does not promise. The end pointer
// must reach the end of the text, so "0.3x" fails.
bool ParseShare(std::string_view text, double* value) {
  const std::string copy(text);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // Written as !(v >= 0.0) so that NaN is refused too; v < 0.0 would be false for it.
  if (copy.empty() || end != copy.c_str() + copy.size() || !(v >= 0.0) || v > 0.9) return false;
  *value = v;
  return true;
}

// Keeps order and repetition, and the run deals the forms out in turn: "html,html,mime" gives two
// html messages for each mime one. A doubled or leading comma yields an empty name and fails. The
// list is cleared first, so a failure leaves only the names read before it.
bool ParseForms(std::string_view text, std::vector<Form>* forms) {
  forms->clear();
  if (text == "all") text = "utf16,8bit,html,mime,attachment";
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    const std::string_view name = text.substr(0, comma);
    bool known = false;
    for (Form form :
         {Form::kUtf16Body, Form::k8BitBody, Form::kHtml, Form::kRawMime, Form::kAttachment}) {
      if (name == FormName(form)) {
        forms->push_back(form);
        known = true;
      }
    }
    if (!known) return false;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return !forms->empty();
}

}  // namespace

// The default is chosen here and not while parsing, so -t and -c may come in either order.
std::uint32_t TimeoutMs(const Options& options) {
  if (options.timeoutMs != 0) return options.timeoutMs;
  return options.virtualClock ? 600000u : 120000u;
}

const char* FormName(Form form) {
  switch (form) {
    case Form::kUtf16Body:
      return "utf16";
    case Form::k8BitBody:
      return "8bit";
    case Form::kHtml:
      return "html";
    case Form::kRawMime:
      return "mime";
    case Form::kAttachment:
      return "attachment";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// The defaults and ranges in this text are written out by hand; a change in Options, TimeoutMs or
// the limits in ParseOptions has to be repeated here.
std::string Usage(const char* program) {
  return std::string("usage: ") + program +
         " [options]\n"
         "\n"
         "Runs an application on the simulated device: it sends payloads through tarnmail to\n"
         "the far end echo@localhost, receives the answers through a listener, checks every\n"
         "byte, and deletes or moves each answer in turn. Exit status 0 only when nothing was\n"
         "lost or damaged.\n"
         "\n"
         "  -n, --messages N     messages to send (default 60)\n"
         "  -s, --size N         payload size: body characters or attachment bytes (default 512)\n"
         "  -f, --forms LIST     comma-separated forms, used in turn: utf16, 8bit, html, mime\n"
         "                       (raw MIME with quoted-printable), attachment; or all (default)\n"
         "  -p, --partial SHARE  share of answers that arrive partly at first, 0 to 0.9\n"
         "                       (default 0.3)\n"
         "  -F, --faults SHARE   share of store calls that fail transiently, 0 to 0.9 (default 0)\n"
         "  -U, --faults-until MS  no more faults after MS milliseconds of the run's clock\n"
         "                       (default: faults to the end of the run)\n"
         "  -c, --clock KIND     virtual (default) or real\n"
         "  -o, --os-version V   the device's version, 5.x (default 5.0) or 4.x (the library\n"
         "                       then asks the state service whether the device synchronises)\n"
         "  -S, --seed N         seed of every random choice (default 1)\n"
         "  -w, --in-flight N    messages on their way at once, 1 to 64 (default 16)\n"
         "  -t, --timeout MS     give up after MS milliseconds of the run's clock; 0 or none\n"
         "                       is the default, 600000 virtual or 120000 real\n"
         "  -j, --json           write the summary as JSON (for scripts) instead of the table\n"
         "  -q, --quiet          no progress line and no table; the exit status tells\n"
         "  -h, --help           this text\n"
         "\n"
         "Where the real-mail-server backend is built:\n"
         "      --server DIR     the device on a real mail server: DIR from\n"
         "                       scripts/mail-server-start.sh DIR PORT, or auto (a private one)\n"
         "      --user NAME      the device's account there (default device)\n"
         "      --far-end ADDR   the far end is another process (tarnmail-echo) at ADDR; each\n"
         "                       subject asks for its answer's form with \";AF=form;\"\n"
         "\n"
         "On a terminal, standard error shows one line that is redrawn while the run goes:\n"
         "messages sent, answered and verified, answers per second and the time left to the\n"
         "time-out, on the run's clock. Nothing of the kind is written when standard error is\n"
         "not a terminal.\n";
}

// Options that are not named keep the value they came with, and a repeated option overrides the
// earlier one. Help ends the parse with true at once, so arguments after it are not looked at.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return true;
    }
    if (arg == "-j" || arg == "--json") {
      options->json = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    const std::size_t equals = arg.find('=');
    // Only long options are split at "=": "--size=64" becomes "--size" and "64", while "-s=64"
    // stays whole and is refused as unknown.
    const bool inlineValue = arg.substr(0, 2) == "--" && equals != std::string_view::npos;
    if (inlineValue) name = arg.substr(0, equals);
    // Looked up before a value is fetched, so a misspelt last option is reported as unknown and
    // not as lacking a value. A new option that takes a value needs its names here and a branch
    // below.
    static constexpr std::string_view kKnown[] = {
        "-n", "--messages", "-s", "--size",       "-f", "--forms",       "-p", "--partial",
        "-F", "--faults",   "-c", "--clock",      "-S", "--seed",        "-w", "--in-flight",
        "-t", "--timeout",  "-o", "--os-version", "-U", "--faults-until"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      *error = "unknown option " + std::string(name);
      return false;
    }
    if (inlineValue) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "-n -q" reads "-q" as the number and
      // fails. Advancing i keeps the value from being parsed as an option.
      value = argv[++i];
    } else {
      *error = "missing value for " + std::string(arg);
      return false;
    }
    bool ok = true;
    if (name == "-n" || name == "--messages") {
      // ParseNumber has no lower limit, so options that need at least 1 test for it afterwards.
      ok = ParseNumber(value, 1000000, &options->messages) && options->messages > 0;
    } else if (name == "-s" || name == "--size") {
      ok = ParseNumber(value, 16u << 20, &options->payloadSize) && options->payloadSize > 0;
    } else if (name == "-f" || name == "--forms") {
      ok = ParseForms(value, &options->forms);
    } else if (name == "-p" || name == "--partial") {
      ok = ParseShare(value, &options->partialShare);
    } else if (name == "-F" || name == "--faults") {
      ok = ParseShare(value, &options->faultShare);
    } else if (name == "-U" || name == "--faults-until") {
      ok = ParseNumber(value, 0xFFFFFFFEu, &options->faultsUntilMs);
    } else if (name == "-c" || name == "--clock") {
      ok = value == "virtual" || value == "real";
      options->virtualClock = value == "virtual";
    } else if (name == "-o" || name == "--os-version") {
      // Both sides of the first dot must be numbers: "5.2" gives 5 and 2, "5" has no dot and
      // fails, and "5.2.1" fails because "2.1" is not all digits.
      const std::size_t dot = value.find('.');
      ok = dot != std::string_view::npos &&
           ParseNumber(value.substr(0, dot), 99, &options->osMajor) &&
           ParseNumber(value.substr(dot + 1), 99, &options->osMinor) &&
           (options->osMajor == 4 || options->osMajor == 5);
    } else if (name == "-S" || name == "--seed") {
      ok = ParseNumber(value, 0xFFFFFFFFu, &options->seed);
    } else if (name == "-w" || name == "--in-flight") {
      ok = ParseNumber(value, 64, &options->inFlight) && options->inFlight > 0;
    } else if (name == "-t" || name == "--timeout") {
      ok = ParseNumber(value, 0xFFFFFFFEu, &options->timeoutMs);
    } else {
      *error = "unknown option " + std::string(name);
      return false;
    }
    if (!ok) {
      *error = "bad value for " + std::string(name) + ": " + std::string(value);
      return false;
    }
  }
  return true;
}

}  // namespace sim
